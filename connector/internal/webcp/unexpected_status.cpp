#include "connector/internal/webcp/unexpected_status.h"

#include <fmt/format.h>

#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/body.h"
#include "pkg/strx/strx.h"

namespace webcp {

std::string unexpectedStatusError::Text() const {
  return fmt::format("webcp: request {} {} failed with status {}", method_, url_, status_code_);
}

std::string unexpectedStatusError::DetailedText() const {
  return Text() + ", body: " + strx::Quote(body_);
}

__attribute__((noinline)) core::Error unexpectedStatus(httpc::Response& resp) {
  std::string body = resp.body ? httpc::ReadAtMost(*resp.body, kMaxErrorBodyBytes) : std::string();
  return errorx::WithStack(core::Make<unexpectedStatusError>(resp.status, resp.request.method,
                                                             resp.request.url, std::move(body)));
}

bool IsNotFoundError(const core::Error& err) {
  if (!err) return false;
  if (auto* u = dynamic_cast<const unexpectedStatusError*>(err.node())) {
    if (u->status_code() == 404) return true;
  }
  if (IsNotFoundError(err.Unwrap())) return true;
  for (const core::Error& joined : err.Joined()) {
    if (IsNotFoundError(joined)) return true;
  }
  return false;
}

}  // namespace webcp
