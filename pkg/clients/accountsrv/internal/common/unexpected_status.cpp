/*
 * Builds the error for an answer whose status the caller did not expect. The exchange comes from
 * the response, and then the request's method and URL are stamped on it. It is wrapped in a form
 * whose detailed text also carries the body.
 */
#include "pkg/clients/accountsrv/internal/common/unexpected_status.h"

#include <fmt/format.h>

#include "pkg/errorx/errorx.h"

namespace common {

namespace {

std::string UnexpectedText(const httperr::StatusError& e) {
  return fmt::format("request {} {} failed with unexpected status: {}", e.method(), e.url(),
                     e.status());
}

}  // namespace

const httperr::Form kUnexpectedStatusForm{&UnexpectedText, /*body_in_detail=*/true};

core::Error NewUnexpectedStatusError(const httpc::Request& req, httpc::Response& resp) {
  // ExchangeOf fills the exchange from the response. Method and URL are then set from `req`, so
  // the error names the request that was passed in.
  httperr::Exchange ex = httperr::ExchangeOf(resp);
  ex.method = req.method;
  ex.url = req.url;
  return httperr::New(kUnexpectedStatusForm, std::move(ex));
}

// noinline keeps this call a frame of its own in the stack that WithStack records.
__attribute__((noinline)) core::Error UnexpectedStatus(httpc::Response& resp) {
  return errorx::WithStack(NewUnexpectedStatusError(resp.request, resp));
}

}  // namespace common
