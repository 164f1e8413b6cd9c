#include "connector/internal/webcp/unexpected_status.h"

#include <fmt/format.h>

#include "pkg/errorx/errorx.h"

namespace webcp {

namespace {

std::string UnexpectedText(const httperr::StatusError& e) {
  return fmt::format("webcp: request {} {} failed with status {}", e.method(), e.url(), e.status());
}

}  // namespace

const httperr::Form kUnexpectedStatusForm{&UnexpectedText, /*body_in_detail=*/true};

__attribute__((noinline)) core::Error unexpectedStatus(httpc::Response& resp) {
  return errorx::WithStack(httperr::New(kUnexpectedStatusForm, httperr::ExchangeOf(resp)));
}

}  // namespace webcp
