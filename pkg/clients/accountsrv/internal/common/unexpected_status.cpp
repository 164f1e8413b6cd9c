#include "pkg/clients/accountsrv/internal/common/unexpected_status.h"

#include <fmt/format.h>

#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/body.h"
#include "pkg/strx/strx.h"

namespace common {

std::string UnexpectedStatusError::Text() const {
  return fmt::format("request {} {} failed with unexpected status: {}", method_, url_,
                     status_code_);
}

std::string UnexpectedStatusError::DetailedText() const {
  return Text() + ", body: " + strx::Quote(body_);
}

core::Error NewUnexpectedStatusError(const httpc::Request& req, httpc::Response& resp) {
  std::string body = resp.body ? httpc::ReadAtMost(*resp.body, kMaxBodyBytes) : std::string();
  return core::Make<UnexpectedStatusError>(resp.status, req.method, req.url, std::move(body));
}

__attribute__((noinline)) core::Error UnexpectedStatus(httpc::Response& resp) {
  return errorx::WithStack(NewUnexpectedStatusError(resp.request, resp));
}

}  // namespace common
