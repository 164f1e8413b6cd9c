// The status code of a reply of the simple client family, and how its status errors read.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/core/error.h"
#include "pkg/http/httperr/httperr.h"

namespace http_client {

using StatusCode = int64_t;

// True for 200 to 299.
bool IsSuccess(StatusCode code);

// The wording of the family's status errors: "status code returned <code>: <cause>", the cause
// (for example the service's error record) open for walking the chain.
extern const httperr::Form kStatusForm;

// An httperr::StatusError of kStatusForm with `code` over `cause`; `method` and `url` name the
// request where the caller knows it.
core::Error WrapError(StatusCode code, core::Error cause, std::string method = {},
                      std::string url = {});

}  // namespace http_client
