// A JSON answer of a cloud fake.
#pragma once

#include <string>

#include "pkg/http/server/response.h"

namespace cloudfake {

// `body` with the status and "Content-Type: application/json".
server::Response JsonResponse(int status, std::string body);

// A domain error answer ({"domain", "code", "message"}) of the cloud's services.
server::Response DomainErrorResponse(int status, const std::string& domain, const std::string& code,
                                     const std::string& message);

}  // namespace cloudfake
