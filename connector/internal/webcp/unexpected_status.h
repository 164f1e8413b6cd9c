// The error of a panel answer whose status the operation had no handler for: an
// httperr::StatusError whose text names the request and the status; its detailed form (the one
// logged beside it) adds the start of the answer's body.
#pragma once

#include "pkg/core/error.h"
#include "pkg/http/httpc/request.h"
#include "pkg/http/httperr/httperr.h"

namespace webcp {

// "webcp: request <method> <url> failed with status <status>", the body in the detailed form.
extern const httperr::Form kUnexpectedStatusForm;

// The default status handler of every panel operation: a status error of kUnexpectedStatusForm
// for the answer's request with the first httperr::kMaxBodyExcerpt bytes of its body, carrying
// the call stack.
core::Error unexpectedStatus(httpc::Response& resp);

}  // namespace webcp
