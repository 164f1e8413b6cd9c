/*
 * Implements the authorization middleware. New fills in defaults once and returns a factory that
 * wraps each next Sender in a RoundTripper. RoundTrip runs the body hook, then repeats tries
 * through repeatx up to max_tries. Each try takes a token from the getter carried in the context
 * under kGetterKey (put there by NewImpersonator), or else its own, sets it on a copy of the
 * request and sends it. A 401 becomes a temporary error marked by token::HintExpired, so the next
 * try asks the getter again. The latest response is kept in `held` and returned, and earlier ones
 * are released.
 */
#include "pkg/http/httpc/mwauth/mwauth.h"

#include <memory>
#include <stdexcept>

#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/logcore/context.h"
#include "pkg/repeatx/context.h"
#include "pkg/token/expired.h"
#include "pkg/token/trim_signature.h"

namespace mwauth {
namespace {

const core::ContextKey<token::Getter> kGetterKey{};

class RoundTripper {
 public:
  RoundTripper(httpc::Sender next, token::Getter getter, Options opts)
      : next_(std::move(next)),
        getter_(std::move(getter)),
        opts_(std::move(opts)),
        body_hook_(reqrepeat::DefaultBodyHook(opts_.request_body_hook)) {}

  core::Result<httpc::ResponsePtr> RoundTrip(const httpc::Request& req) const {
    // The hook runs once, before any token is fetched or anything is sent. Its failure is returned
    // directly, and the guard calls hooked->close when RoundTrip returns.
    auto hooked = body_hook_(req);
    if (!hooked.ok()) return hooked.error();
    reqrepeat::CloseGuard closer(hooked->close);

    const core::Context& ctx = req.ctx;
    // The id is read once from the incoming request, before any try changes a header.
    const std::string own_id = req.header.Get("X-Request-ID");
    const token::Getter* carried = ctx.Value(kGetterKey);
    const token::Getter& getter = carried ? *carried : getter_;
    const logcore::Logger log = logcore::FromContext(ctx);

    httpc::ResponsePtr held;
    int n = 0;
    repeatx::Operation try_once = [&](const core::Error&) -> core::Error {
      // The index is 0 for the first try. Only later tries need a fresh body and carry an
      // "attempt" log field.
      const int index = n++;
      return getter(ctx, log, [&](const core::Secret& tok) -> core::Error {
        httpc::Request r = hooked->request;
        logcore::Logger try_log = log;
        if (index >= 1) {
          try_log = log.With({logcore::Int("attempt", index + 1)});
          r.ctx = logcore::WithLogger(ctx, try_log);
          core::Result<httpc::BodyPtr> body =
              hooked->get ? hooked->get() : core::Result<httpc::BodyPtr>(httpc::BodyPtr());
          if (!body.ok()) {
            try_log.Warn(
                "stop retrying the request due to the inability to obtain a copy of the "
                "request body",
                reqrepeat::AppendRequestFields({logcore::NamedErr("reason", body.error())}, r));
            // The stop carries no error, so the 401 already held from the earlier try is returned
            // as the answer.
            return repeatx::Stop(core::Error());
          }
          r.body = *body;
        }
        if (!own_id.empty()) {
          std::string id = opts_.chain_request_id(own_id, index);
          // The header is written only when the id changes, since a Set would unshare the
          // request's fields.
          if (id != own_id) r.header.Set("X-Request-ID", id);
        }
        opts_.set_token(r, tok);
        auto sent = next_(r);
        // Send failures are not repeated here. If an earlier try left a 401 in `held`, it is
        // released below because err is set.
        if (!sent.ok()) return repeatx::Stop(errorx::WithStack(sent.error()));
        if (held) httpc::Release(*held);  // the refused try's answer, replaced by this one
        held = *sent;
        // Any status other than 401, including 500, ends the repetition as a success.
        if (held->status != 401) return {};
        const bool more = index + 1 < opts_.max_tries;
        try_log.Info(
            more ? "token is not accepted, it will be reissued and the request will be "
                   "retried"
                 : "token is not accepted",
            reqrepeat::AppendRequestFields({logcore::Int("status-code", 401),
                                            logcore::Str("token", token::ForLog(tok.Reveal()))},
                                           r));
        // When max_tries is 2, a second 401 hits the try limit and err becomes kTokenNotAccepted,
        // which is cleared below so that 401 is returned as the response.
        return token::HintExpired(repeatx::Temporary(kTokenNotAccepted));
      });
    };
    core::Error err = repeatx::WithContext(ctx).Repeat(
        {try_once, repeatx::StopOnSuccess(), repeatx::LimitMaxTries(opts_.max_tries)});
    if (core::Is(err, kTokenNotAccepted)) err = {};
    if (err) {
      if (held) httpc::Release(*held);
      return err;
    }
    // Covers a repetition that ends with neither an error nor a response.
    if (!held) return core::New("authorization: no response");
    return held;
  }

 private:
  httpc::Sender next_;
  token::Getter getter_;
  Options opts_;
  reqrepeat::BodyHook body_hook_;
};

}  // namespace

const core::Error kTokenNotAccepted = core::New("token is not accepted");

Options Options::WithDefaults() const {
  Options o = *this;
  if (!o.chain_request_id) o.chain_request_id = reqrepeat::OriginalRequestID;
  if (o.max_tries == 0) o.max_tries = 2;
  if (!o.request_body_hook) o.request_body_hook = reqrepeat::NoBodyHook;
  if (!o.set_token) o.set_token = SetAuthorizationBearerToken;
  // The check comes after defaulting, so 0 means 2 tries and only negative values throw.
  if (o.max_tries <= 0) throw std::logic_error("mwauth: max tries must be positive");
  return o;
}

void SetAuthorizationBearerToken(httpc::Request& req, const core::Secret& token) {
  req.header.Set("Authorization", "Bearer " + token.Reveal());
}

httpc::MiddlewareFunc New(token::Getter getter, Options options) {
  Options opts = options.WithDefaults();
  return [getter = std::move(getter), opts](httpc::Sender next) -> httpc::Sender {
    // Each wrapped Sender owns one RoundTripper through shared_ptr, so copies of that Sender share
    // it.
    auto rt = std::make_shared<const RoundTripper>(std::move(next), getter, opts);
    return [rt](const httpc::Request& req) { return rt->RoundTrip(req); };
  };
}

token::ImpersonateFunc NewImpersonator(token::Getter getter) {
  return [getter = std::move(getter)](
             const core::Context& ctx,
             const std::function<core::Error(const core::Context&)>& op) -> core::Error {
    // A getter already in the context is kept, so the outermost impersonation wins in nested
    // calls.
    if (ctx.Value(kGetterKey) != nullptr) return op(ctx);
    return op(core::WithValue(ctx, kGetterKey, getter));
  };
}

}  // namespace mwauth
