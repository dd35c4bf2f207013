/**
 * Opens a hidden 1x1 GLFW window with the system's default OpenGL context and returns the
 * context version GLFW reports for it as "major.minor.0" (for example "4.5.0"), or "" when GLFW
 * cannot initialise or create the window. Those failures are written to the standard streams,
 * never thrown. Arguments are ignored. Safe to call from the main thread and from worker threads
 * at once: the calls run one at a time.
 *
 * @throws Error with the Node-API status name as `code` when the result cannot be turned into a
 * JavaScript string, and on macOS (code `ERR_GLPEEK_NOT_MAIN_THREAD`) when called from a thread
 * other than the main one, where GLFW cannot run.
 */
export function getOpenglVersion(): string;
