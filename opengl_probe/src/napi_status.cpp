#include "napi_status.hpp"

#include <cstddef>
#include <cstdio>
#include <iterator>

namespace glpeek {
namespace {

// Indexed by status value. The values are part of the Node-API ABI and only ever appended, so a
// table also names statuses that older headers do not declare.
constexpr const char* kStatusNames[] = {
    "napi_ok",
    "napi_invalid_arg",
    "napi_object_expected",
    "napi_string_expected",
    "napi_name_expected",
    "napi_function_expected",
    "napi_number_expected",
    "napi_boolean_expected",
    "napi_array_expected",
    "napi_generic_failure",
    "napi_pending_exception",
    "napi_cancelled",
    "napi_escape_called_twice",
    "napi_handle_scope_mismatch",
    "napi_callback_scope_mismatch",
    "napi_queue_full",
    "napi_closing",
    "napi_bigint_expected",
    "napi_date_expected",
    "napi_arraybuffer_expected",
    "napi_detachable_arraybuffer_expected",
    "napi_would_deadlock",
    "napi_no_external_buffers_allowed",
    "napi_cannot_run_js",
};

static_assert(napi_generic_failure == 9 && napi_bigint_expected == 17);

}  // namespace

const char* status_name(napi_status status) {
  const auto index = static_cast<std::size_t>(status);
  if (index < std::size(kStatusNames)) return kStatusNames[index];
  // A status added by a newer Node.js than this table knows.
  static thread_local char unknown[32];
  std::snprintf(unknown, sizeof unknown, "napi_status_%d", static_cast<int>(status));
  return unknown;
}

}  // namespace glpeek
