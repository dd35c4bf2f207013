/** What getOpenglVersion({ withReason: true }) returns. */
export interface OpenglVersionWithReason {
  /** "major.minor.0" (for example "4.5.0"), or "" when GLFW cannot initialise or create the window. */
  readonly version: string;
  /**
   * "" when the version was found; otherwise the lines the plain call would have written, the
   * failure first ("Failed to initialize GLFW: Internal Initialization Error" or "Failed to
   * create GLFW window"), then GLFW's own "GLFW Error: ..." lines, joined by "\n".
   */
  readonly reason: string;
}

/**
 * The same probe, with the reason beside the version for the host to show, and nothing written
 * to the standard streams.
 *
 * @throws as the plain call, and Error with the Node-API status name as `code` when the options
 * cannot be read or the result object cannot be built.
 */
export function getOpenglVersion(options: { readonly withReason: true }): OpenglVersionWithReason;
/**
 * Opens a hidden 1x1 GLFW window with the system's default OpenGL context and returns the
 * context version GLFW reports for it as "major.minor.0" (for example "4.5.0"), or "" when GLFW
 * cannot initialise or create the window. Those failures are written to the standard streams,
 * never thrown. Arguments other than `{ withReason: true }` are ignored. Safe to call from the
 * main thread and from worker threads at once: the calls run one at a time.
 *
 * @throws Error with the Node-API status name as `code` when the result cannot be turned into a
 * JavaScript string, and on macOS (code `ERR_GLPEEK_NOT_MAIN_THREAD`) when called from a thread
 * other than the main one, where GLFW cannot run.
 */
export function getOpenglVersion(...ignored: unknown[]): string;
