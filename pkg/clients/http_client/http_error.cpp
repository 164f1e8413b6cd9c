#include "pkg/clients/http_client/http_error.h"

#include <fmt/format.h>

namespace http_client {

bool IsSuccess(StatusCode code) { return code >= 200 && code <= 299; }

std::string HTTPError::Text() const {
  return fmt::format("status code returned {}: {}", code_, err_.text());
}

core::Error WrapError(StatusCode code, core::Error cause) {
  return core::Make<HTTPError>(code, std::move(cause));
}

}  // namespace http_client
