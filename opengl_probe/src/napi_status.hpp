// Names of Node-API status values, used as the `code` of the errors glpeek throws.
#pragma once

#include <node_api.h>

namespace glpeek {

// The enumerator name of `status` ("napi_generic_failure"); "napi_status_<n>" for a value this
// build does not know.
const char* status_name(napi_status status);

}  // namespace glpeek
