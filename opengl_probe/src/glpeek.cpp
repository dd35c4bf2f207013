// glpeek: a Node-API module with one function, getOpenglVersion(), that tells which OpenGL
// version the machine gives to a default window. Every call initialises GLFW, opens a hidden
// 1x1 window, reads the context version GLFW reports for it, closes everything and returns
// "major.minor.0", or "" when GLFW fails. GLFW failures are reported on the standard streams,
// never thrown; only a failing Node-API conversion becomes a JavaScript exception.

#include <GLFW/glfw3.h>
#include <node_api.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "napi_status.hpp"

namespace glpeek {
namespace {

constexpr const char* kFunctionName = "getOpenglVersion";
constexpr const char* kNativeName = "get_opengl_version";
constexpr const char* kWindowTitle = "QuillmereOpenGL";

// The launcher reads our lines while it keeps running; stdout is a pipe there and fully
// buffered, so each line is pushed out at once instead of at process exit.
void write_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void report_glfw_error(int /*kind*/, const char* description) {
  write_line(stderr, std::string("GLFW Error: ") + (description ? description : ""));
}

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
    write_line(stdout, "Failed to initialize GLFW: Internal Initialization Error");
    return "";
  }
  GlfwRef call = GlfwRef::acquire();

  // Only visibility: every other hint keeps GLFW's default so the window gets the system's
  // default context, which is what we are asked to report.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* raw = glfwCreateWindow(1, 1, kWindowTitle, nullptr, nullptr);
  if (raw == nullptr) {
    write_line(stdout, "Failed to create GLFW window");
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

// Throws a JavaScript Error with `message` and the status name as its `code`. If even that
// cannot be built, Node-API has nothing better to offer and the call simply returns.
void throw_status_error(napi_env env, napi_status status, const std::string& message) {
  napi_value code = nullptr, text = nullptr, error = nullptr;
  const char* name = status_name(status);
  if (napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &code) != napi_ok) return;
  if (napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok) return;
  if (napi_create_error(env, code, text, &error) != napi_ok) return;
  napi_throw(env, error);
}

napi_value get_opengl_version(napi_env env, napi_callback_info /*info*/) {
  std::string version = probe_opengl_version();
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
