// Endpoint middlewares.
#pragma once

#include "pkg/clients/endpoint/endpoint.h"

namespace endpointmw {

// An error of handling a response (its status handlers, its decoding, the endpoint's response
// processors) becomes "request <method> <url> failed: <error>", still unwrapping to the
// error. Errors of making or sending the request pass unchanged.
endpoint::Job RequestInfoIntoError(endpoint::Job job);

}  // namespace endpointmw
