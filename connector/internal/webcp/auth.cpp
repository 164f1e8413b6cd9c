#include "connector/internal/webcp/auth.h"

#include <optional>

#include "connector/internal/webcp/login.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/kpx/kpx_client/session.h"

namespace webcp {

namespace {

// Runs the session source's login series outside the activity time-out of the retrying try
// that carries the request: the series (up to 10 logins and up to 181 s of waits) may outlast
// that limit, made for one request, and cut in the middle it would be started again by the
// next try. The series ends with the caller's context and the call's overall limit. The
// request itself, sent by `fn` once the session is there, is under the try's limit again.
token::Getter outsideTryTimeout(token::Getter sessions) {
  return [sessions = std::move(sessions)](const core::Context& ctx, const logcore::Logger& log,
                                          const token::Fn& fn) -> core::Error {
    std::optional<mwrepeat::ActivityHold> hold;
    hold.emplace(ctx);
    return sessions(ctx, log, [&](const core::Secret& session) {
      hold.reset();
      return fn(session);
    });
  };
}

}  // namespace

httpc::MiddlewareFunc NewAuth(token::Getter sessions) {
  mwauth::Options opts;
  opts.max_tries = 2;
  opts.chain_request_id = [](const std::string& id, int) { return id; };
  // Panel bodies are held in memory: the default hook gives a copy for the second try.
  opts.request_body_hook = reqrepeat::NoBodyHook;
  opts.set_token = setSession;
  return mwauth::New(outsideTryTimeout(std::move(sessions)), std::move(opts));
}

void setSession(httpc::Request& req, const core::Secret& session) {
  kpx_client::SetSession(req, session);
}

bool NeedToRepeat(const httpc::Response* resp, const core::Error& err) {
  if (const auto* refused = httperr::AsForm(err, kLoginStatusForm)) {
    if (refused->status() >= 400 && refused->status() <= 499) return false;
  }
  return mwrepeat::NeedToRepeatOnConnectionAndServerError(resp, err);
}

}  // namespace webcp
