/*
 * Reads a whole GET response into memory under a byte cap. Each failure is wrapped with its own
 * step: building the request, sending it, a status other than 200, or reading the body. The two
 * public entry points differ only in whether the URL of a transport error is quoted.
 * IsContextError lets callers tell a context's end apart from other failures.
 */
#include "virtual-appliance-deployer/deployment/download/http_get.h"

#include <fmt/format.h>

#include "pkg/http/httpc/owned_response.h"
#include "pkg/http/httpc/status_text.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/url.h"

namespace download {

namespace {

std::string RefusedText(const httperr::StatusError& e) {
  return fmt::format("failed to download {}: status {} ({})", e.url(), e.status(),
                     httpc::StatusText(e.status()));
}

// Status errors made with this form get their text from RefusedText.
const httperr::Form kRefusedForm{&RefusedText};

core::Result<std::string> Get(const core::Context& ctx, const httpc::Client& client,
                              const std::string& url, size_t limit, bool quote_transport) {
  auto parsed = urlx::Parse(url);
  // A relative URL takes the same error path as one that does not parse, so both read "failed to
  // create request for".
  if (parsed.ok() && !parsed->IsAbs()) parsed = core::New("URL is not absolute");
  if (!parsed.ok()) {
    return core::Wrap(parsed.error(), fmt::format("failed to create request for {}", url));
  }
  auto sent = client.Do(httpc::NewRequest(ctx, "GET", url));
  if (!sent.ok()) {
    return core::Wrap(sent.error(), fmt::format("failed to download {}",
                                                quote_transport ? strx::Quote(url) : url));
  }
  // Owning the response closes its body on every return below, including the early status error.
  const httpc::OwnedResponse resp(std::move(*sent));
  if (resp->status != 200) {  // nothing of a refused answer is read; the status is the error
    return httperr::New(kRefusedForm, httperr::Exchange::Of(resp->status, "GET", url));
  }
  // A body over `limit` bytes fails instead of being cut short.
  auto body = httpc::ReadAllLimited(*resp->body, limit);
  if (!body.ok()) {
    return core::Wrap(body.error(), fmt::format("failed to read {} response body", url));
  }
  return std::move(*body);
}

}  // namespace

core::Result<std::string> HttpGet(const core::Context& ctx, const httpc::Client& client,
                                  const std::string& url, size_t limit) {
  return Get(ctx, client, url, limit, false);
}

core::Result<std::string> HttpGetDocument(const core::Context& ctx, const httpc::Client& client,
                                          const std::string& url, size_t limit) {
  return Get(ctx, client, url, limit, true);
}

bool IsContextError(const core::Error& err) {
  // Matches the wrapped context error itself, not its text.
  return core::Is(err, core::kCanceled) || core::Is(err, core::kDeadlineExceeded);
}

}  // namespace download
