// glpeek: a Node-API module with one function, getOpenglVersion(), that tells which OpenGL
// version the machine gives to a default window. Every call initialises GLFW, opens a hidden
// 1x1 window, reads the context version GLFW reports for it, closes everything and returns
// "major.minor.0", or "" when GLFW fails. GLFW failures are reported on the standard streams,
// never thrown; only a failing Node-API conversion becomes a JavaScript exception (and, on macOS,
// a call from a thread other than the main one, where GLFW cannot run at all).
//
// getOpenglVersion({ withReason: true }) runs the same probe but writes nothing to the host's
// streams (inside Electron they end up in the launcher's own output, where no player sees them):
// it returns { version, reason } instead, the reason being the lines the plain call would have
// written, the failure first, "" when the version was found.
//
// Thread safety: any thread of the host (the main thread, worker threads) may call; the calls
// run one at a time, because GLFW's initialisation, window creation and termination may not
// overlap anywhere in the process.

// The module calls no OpenGL function, so it needs none of the system's OpenGL headers.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <node_api.h>

#if defined(GLPEEK_X11)
#include <X11/Xlib.h>
#include <dlfcn.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#endif
#if defined(__APPLE__)
#include <pthread.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "napi_status.hpp"

namespace glpeek {
namespace {

constexpr const char* kFunctionName = "getOpenglVersion";
constexpr const char* kNativeName = "get_opengl_version";
constexpr const char* kWindowTitle = "QuillmereOpenGL";
constexpr const char* kWrongThreadCode = "ERR_GLPEEK_NOT_MAIN_THREAD";

// The launcher reads our lines while it keeps running; stdout is a pipe there and fully
// buffered, so each line is pushed out at once instead of at process exit.
void write_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Where a call that asked for the reason keeps the lines instead of writing them; none for a
// plain call. Set and read under glfw_mutex (GLFW reports errors on the probing thread, inside
// the calls that the lock serialises).
struct Reason {
  std::string failure;
  std::string glfw_errors;  // "GLFW Error: ..." lines, each ending in a line break
};
Reason* reason_sink = nullptr;

void report_glfw_error(int /*kind*/, const char* description) {
  const std::string line = std::string("GLFW Error: ") + (description ? description : "");
  if (reason_sink != nullptr)
    reason_sink->glfw_errors += line + "\n";
  else
    write_line(stderr, line);
}

// The probe's own failure line: on standard output, or into the reason.
void report_failure(const std::string& line) {
  if (reason_sink != nullptr)
    reason_sink->failure = line;
  else
    write_line(stdout, line);
}

// GLFW is one library per process with global state, and its init, window creation and
// termination must never run on two threads at once: every probe holds this for its whole cycle.
// (A copy of the module loaded from another path has its own GLFW and its own lock.)
std::mutex glfw_mutex;

#if defined(GLPEEK_X11)
// An X server started without -noreset (Xvfb's default, and so xvfb-run's and most CI's) resets
// itself when its last client disconnects, and refuses the connections that arrive during the
// reset. When the host is the server's only client, each probe's glfwTerminate() was that last
// disconnect, and the next probe's glfwInit() failed with "X11: Failed to open display" now and
// then. So the module keeps one idle connection of its own to the display it last probed, opened
// after GLFW's (GLFW has called XInitThreads by then) and never used for anything else; the
// server then never sees its last client leave between two probes. Guarded by glfw_mutex.
Display* kept_display = nullptr;

void keep_display_open() {
  Display* glfw_display = glfwGetX11Display();
  if (glfw_display == nullptr) return;
  const char* name = DisplayString(glfw_display);
  if (kept_display != nullptr && std::strcmp(DisplayString(kept_display), name) == 0) return;
  Display* opened = XOpenDisplay(name);
  if (opened == nullptr) return;  // the probe itself does not depend on it
  if (kept_display != nullptr) XCloseDisplay(kept_display);
  kept_display = opened;
}

// GLFW loads the OpenGL library (libGL, the GLVND dispatcher on most systems) in glfwInit() and
// unloads it in glfwTerminate(). Unloaded and loaded again on every probe, while the driver
// libraries it pulled in stay resident, it lost track of the screen's configurations: with probes
// from the main thread and worker threads in turn, from one in six to nearly all windows failed
// with "GLX: No GLXFBConfigs returned" (the main thread alone, or workers alone, never saw it).
// One reference of the module's own, taken once and never dropped, keeps the library loaded with
// its state from the first probe on. Called under glfw_mutex.
void pin_opengl_library() {
  static void* const library = dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
  (void)library;  // never closed; a failure here only means GLFW keeps its own cycle
}
#else
void keep_display_open() {}
void pin_opengl_library() {}
#endif

// Counted use of the GLFW library: the call holds one reference and its window another, and
// GLFW is terminated when the last one goes, so it outlives the window it made.
std::atomic<int> glfw_users{0};

class GlfwRef {
 public:
  // Adopts a successful glfwInit() or adds a user to an initialised library.
  static GlfwRef acquire() {
    glfw_users.fetch_add(1, std::memory_order_acq_rel);
    return GlfwRef(true);
  }
  GlfwRef(GlfwRef&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  GlfwRef(const GlfwRef&) = delete;
  GlfwRef& operator=(const GlfwRef&) = delete;
  GlfwRef& operator=(GlfwRef&&) = delete;
  ~GlfwRef() {
    if (held_ && glfw_users.fetch_sub(1, std::memory_order_acq_rel) == 1) glfwTerminate();
  }

 private:
  explicit GlfwRef(bool held) : held_(held) {}
  bool held_;
};

// A created window together with its reference to the library; destroyed before the
// reference is released.
class Window {
 public:
  Window(GLFWwindow* window, GlfwRef library) : window_(window), library_(std::move(library)) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() { glfwDestroyWindow(window_); }
  GLFWwindow* get() const { return window_; }

 private:
  GLFWwindow* window_;
  GlfwRef library_;  // released after the destructor body has destroyed the window
};

std::string probe_opengl_version() {
  glfwSetErrorCallback(report_glfw_error);
  // On macOS glfwInit would otherwise move the host's working directory into its bundle.
  glfwInitHint(GLFW_COCOA_CHDIR_RESOURCES, GLFW_FALSE);
  if (!glfwInit()) {
    // Not terminated: there is nothing initialised to undo.
    report_failure("Failed to initialize GLFW: Internal Initialization Error");
    return "";
  }
  GlfwRef call = GlfwRef::acquire();
  keep_display_open();
  pin_opengl_library();

  // Only visibility: every other hint keeps GLFW's default so the window gets the system's
  // default context, which is what we are asked to report.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* raw = glfwCreateWindow(1, 1, kWindowTitle, nullptr, nullptr);
  if (raw == nullptr) {
    report_failure("Failed to create GLFW window");
    return "";  // `call` terminates GLFW
  }
  int major = 0, minor = 0;
  {
    Window window(raw, GlfwRef::acquire());
    major = glfwGetWindowAttrib(window.get(), GLFW_CONTEXT_VERSION_MAJOR);
    minor = glfwGetWindowAttrib(window.get(), GLFW_CONTEXT_VERSION_MINOR);
    // Read for completeness; the result always ends in ".0".
    (void)glfwGetWindowAttrib(window.get(), GLFW_CONTEXT_REVISION);
  }
  return std::to_string(major) + "." + std::to_string(minor) + ".0";
}

#ifdef GLPEEK_FAULT_INJECTION
// Test builds only: GLPEEK_FAIL names the Node-API call to fail, so the error paths that a
// healthy host never takes run through the code below.
bool fault_injected(const char* call) {
  const char* wanted = std::getenv("GLPEEK_FAIL");
  return wanted != nullptr && std::strcmp(wanted, call) == 0;
}
#else
constexpr bool fault_injected(const char*) { return false; }
#endif

napi_status create_function(napi_env env, napi_callback callback, napi_value* result) {
  if (fault_injected("create_function")) return napi_generic_failure;
  return napi_create_function(env, kFunctionName, NAPI_AUTO_LENGTH, callback, nullptr, result);
}

napi_status create_result_string(napi_env env, const std::string& text, napi_value* result) {
  if (fault_injected("create_string")) return napi_invalid_arg;
  return napi_create_string_utf8(env, text.data(), text.size(), result);
}

napi_status create_result_object(napi_env env, napi_value* result) {
  if (fault_injected("create_object")) return napi_generic_failure;
  return napi_create_object(env, result);
}

napi_status read_options(napi_env env, napi_value options, bool* with_reason) {
  if (fault_injected("read_options")) return napi_generic_failure;
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, options, &type);
  if (status != napi_ok || type != napi_object) return status;
  napi_value flag = nullptr;
  status = napi_get_named_property(env, options, "withReason", &flag);
  if (status != napi_ok) return status;
  if (napi_typeof(env, flag, &type) != napi_ok || type != napi_boolean) return napi_ok;
  return napi_get_value_bool(env, flag, with_reason);
}

// Throws a JavaScript Error with `message` and `code`. If even that cannot be built, Node-API has
// nothing better to offer and the call simply returns.
void throw_error(napi_env env, const char* code_text, const std::string& message) {
  napi_value code = nullptr, text = nullptr, error = nullptr;
  if (napi_create_string_utf8(env, code_text, NAPI_AUTO_LENGTH, &code) != napi_ok) return;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return;
  if (napi_create_error(env, code, text, &error) != napi_ok) return;
  napi_throw(env, error);
}

// The same with the status name as the `code`.
void throw_status_error(napi_env env, napi_status status, const std::string& message) {
  throw_error(env, status_name(status), message);
}

// Whether GLFW may run on the calling thread. On macOS it needs the process's main thread
// (Cocoa's windows live there); elsewhere any thread will do once the calls are serialised.
bool on_allowed_thread() {
#if defined(__APPLE__)
  return pthread_main_np() != 0;
#else
  return true;
#endif
}

// Whether the call asked for the reason: its first argument is an object whose withReason is
// true. Any other arguments are ignored, as they always were.
napi_status wants_reason(napi_env env, napi_callback_info info, bool* with_reason) {
  *with_reason = false;
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_status status = napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  if (status != napi_ok || argc == 0) return status;
  return read_options(env, argv[0], with_reason);
}

// { version, reason } for a call that asked for the reason.
napi_value version_with_reason(napi_env env, const std::string& version, const Reason& reason) {
  // The reason says why there is no version; a probe that found one has nothing to say.
  const std::string text =
      version.empty()
          ? reason.failure + (reason.glfw_errors.empty() ? "" : "\n" + reason.glfw_errors)
          : "";
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  napi_value result = nullptr, version_value = nullptr, reason_value = nullptr;
  napi_status status = create_result_object(env, &result);
  if (status == napi_ok) status = create_result_string(env, version, &version_value);
  if (status == napi_ok) status = create_result_string(env, trimmed, &reason_value);
  if (status == napi_ok) status = napi_set_named_property(env, result, "version", version_value);
  if (status == napi_ok) status = napi_set_named_property(env, result, "reason", reason_value);
  if (status != napi_ok) {
    throw_status_error(env, status,
                       "The result { version: \"" + version +
                           "\", reason } cannot be converted into a JavaScript object");
    return nullptr;
  }
  return result;
}

napi_value get_opengl_version(napi_env env, napi_callback_info info) {
  bool with_reason = false;
  if (napi_status status = wants_reason(env, info, &with_reason); status != napi_ok) {
    // A getter of the options that threw has its exception pending already.
    if (status != napi_pending_exception)
      throw_status_error(env, status, "The options of getOpenglVersion() cannot be read");
    return nullptr;
  }
  if (!on_allowed_thread()) {
    // GLFW would abort the whole host here; an exception leaves the decision to the caller.
    throw_error(env, kWrongThreadCode,
                "getOpenglVersion() must be called on the main thread on macOS: GLFW can only "
                "create windows there (worker threads cannot use it)");
    return nullptr;
  }
  std::string version;
  Reason reason;
  {
    std::lock_guard<std::mutex> lock(glfw_mutex);
    reason_sink = with_reason ? &reason : nullptr;
    version = probe_opengl_version();
    reason_sink = nullptr;
  }
  if (with_reason) return version_with_reason(env, version, reason);
  napi_value result = nullptr;
  napi_status status = create_result_string(env, version, &result);
  if (status != napi_ok) {
    throw_status_error(env, status,
                       "The text \"" + version + "\" cannot be converted into a JavaScript string");
    return nullptr;
  }
  return result;
}

napi_value register_module(napi_env env, napi_value exports) {
  napi_value function = nullptr;
  napi_status status = create_function(env, get_opengl_version, &function);
  if (status == napi_ok) status = napi_set_named_property(env, exports, kFunctionName, function);
  if (status != napi_ok) {
    throw_status_error(env, status,
                       std::string("Failed to register function `") + kNativeName + "`");
    return nullptr;
  }
  return exports;
}

}  // namespace
}  // namespace glpeek

extern "C" {

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return NAPI_VERSION; }

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return glpeek::register_module(env, exports);
}

}  // extern "C"
