// The error of an answer whose status the account-server client did not expect: an
// httperr::StatusError whose text names the request and the status; its detailed form (the one
// logged beside it) adds the start of the answer's body.
#pragma once

#include "pkg/core/error.h"
#include "pkg/http/httpc/request.h"
#include "pkg/http/httperr/httperr.h"

namespace common {

// "request <method> <url> failed with unexpected status: <status>", the body in the detailed
// form.
extern const httperr::Form kUnexpectedStatusForm;

// The error for answer `resp` to `req`, with at most the first httperr::kMaxBodyExcerpt bytes
// of its body; a read error ends the body where it happened.
core::Error NewUnexpectedStatusError(const httpc::Request& req, httpc::Response& resp);

// NewUnexpectedStatusError for the request `resp` answers, with the call stack of the caller.
core::Error UnexpectedStatus(httpc::Response& resp);

}  // namespace common
