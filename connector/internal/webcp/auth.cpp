#include "connector/internal/webcp/auth.h"

#include "connector/internal/webcp/cookie_store.h"
#include "connector/internal/webcp/login.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"

namespace webcp {

httpc::MiddlewareFunc NewAuth(token::Getter sessions) {
  mwauth::Options opts;
  opts.max_tries = 2;
  opts.chain_request_id = [](const std::string& id, int) { return id; };
  // Panel bodies are held in memory: the default hook gives a copy for the second try.
  opts.request_body_hook = reqrepeat::NoBodyHook;
  opts.set_token = setSession;
  return mwauth::New(std::move(sessions), std::move(opts));
}

void setSession(httpc::Request& req, const core::Secret& session) {
  req.header.Set("X-Session-Id", "0");
  req.header.Del("Cookie");
  const std::string v = sanitizeCookieValue(session.Reveal());
  req.header.Add("Cookie", "session0=" + v + "; sessionf=" + v);
  req.header.Set("X-Requested-With", "XMLHttpRequest");
}

bool NeedToRepeat(const httpc::Response* resp, const core::Error& err) {
  if (const auto* refused = core::As<loginStatusError>(err)) {
    if (refused->status_code() >= 400 && refused->status_code() <= 499) return false;
  }
  return mwrepeat::NeedToRepeatOnConnectionAndServerError(resp, err);
}

}  // namespace webcp
