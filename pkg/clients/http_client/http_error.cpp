#include "pkg/clients/http_client/http_error.h"

#include <fmt/format.h>

namespace http_client {

bool IsSuccess(StatusCode code) { return code >= 200 && code <= 299; }

namespace {

std::string StatusText(const httperr::StatusError& e) {
  return fmt::format("status code returned {}: {}", e.status(), e.cause().text());
}

}  // namespace

const httperr::Form kStatusForm{&StatusText};

core::Error WrapError(StatusCode code, core::Error cause, std::string method, std::string url) {
  return httperr::New(
      kStatusForm, httperr::Exchange::Of(static_cast<int>(code), std::move(method), std::move(url)),
      std::move(cause));
}

}  // namespace http_client
