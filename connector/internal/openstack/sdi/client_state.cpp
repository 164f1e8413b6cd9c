/*
 * Keeps one login's state: the identity base URL, credentials, catalog and the current token with
 * a generation counter. mu_ serializes login, re-authentication, token reset and close, while
 * token_mu_ lets readers copy the token, token data and catalog under a shared lock. Each new
 * token bumps the generation and schedules a reset at about five sixths of its remaining life. A
 * reset or a re-authentication acts only if the generation it saw is still current, so concurrent
 * attempts that failed with the same token share one new token request.
 */
#include "connector/internal/openstack/sdi/client_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "connector/internal/openstack/sdi/request_attributes.h"
#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/http/httpc/request.h"
#include "pkg/logcore/context.h"

namespace sdi {

std::string IdentityBase(const std::string& auth_url) {
  std::string u = auth_url;
  size_t cut = u.find_first_of("?#");
  if (cut != std::string::npos) u.resize(cut);
  while (!u.empty() && u.back() == '/') u.pop_back();
  size_t slash = u.rfind('/');
  size_t scheme_end = u.find("://");
  if (slash != std::string::npos && (scheme_end == std::string::npos || slash > scheme_end + 2)) {
    static const std::regex kVersion("v[0-9]+(\\.[0-9]+)?");
    if (std::regex_match(u.substr(slash + 1), kVersion)) u.resize(slash);
  }
  return u + "/";
}

ClientState::ClientState(std::string identity_base, httpc::Client http, options opts)
    : identity_base_(std::move(identity_base)),
      http_(std::move(http)),
      opts_(std::move(opts)),
      jitter_(jitter::New(0.1)),
      reset_guard_(std::make_shared<ResetGuard>()) {
  // The timer callback reaches the state only through this pointer, and Close sets it back to
  // null.
  reset_guard_->state = this;
}

ClientState::~ClientState() { Close(); }

core::Result<ClientState::Aliases> ClientState::NetworkExtensions(
    const std::function<core::Result<Aliases>()>& fetch) {
  {
    std::lock_guard l(extensions_mu_);
    // Only successes are cached. After a failed fetch the next call asks again.
    if (network_extensions_) return network_extensions_;
  }
  // Fetched without the lock: concurrent first callers may each ask; the first answer stays.
  auto got = fetch();
  if (!got.ok()) return got.error();
  std::lock_guard l(extensions_mu_);
  if (!network_extensions_) network_extensions_ = *got;
  return network_extensions_;
}

TokenSnapshot ClientState::Token() const {
  std::shared_lock l(token_mu_);
  return token_;
}

std::shared_ptr<const TokenData> ClientState::token_data() const {
  std::shared_lock l(token_mu_);
  return token_data_;
}

std::shared_ptr<const Catalog> ClientState::catalog() const {
  std::shared_lock l(token_mu_);
  return catalog_;
}

// A catalog is stored only by a successful Authenticate. Reauthenticate passes no catalog, so the
// first login's catalog stays.
bool ClientState::CanReauthenticate() const {
  std::shared_lock l(token_mu_);
  return catalog_ != nullptr;
}

core::Result<TokenData> ClientState::RequestToken(const core::Context& ctx,
                                                  const Credentials& creds,
                                                  Catalog* catalog) const {
  auto body = PasswordAuthBody(creds);
  if (!body.ok()) return body.error();
  const std::string url = identity_base_ + "v3/auth/tokens";
  httpc::Request req = httpc::NewSecretRequest(ctx, "POST", url, std::move(*body));
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  auto resp = http_.Do(req);
  if (!resp.ok()) return resp.error();
  const httpc::OwnedResponse owned(std::move(*resp));
  httpc::Response& r = *owned;
  // The body is read before the status check, so a refusal's error can carry the answer text.
  auto text = httpc::ReadAllLimited(*r.body, kMaxAnswerBytes);
  if (!text.ok()) return core::Wrap(text.error(), "failed to read token answer");
  if (r.status != 201) return NewStatusError("POST", url, r.status, std::move(*text));
  auto j = DecodeJSON(*text);
  if (!j.ok()) return core::Wrap(j.error(), "failed to decode token answer");
  // The token itself comes from the X-Subject-Token header, and the rest of its data from the
  // body.
  auto data = ExtractTokenData(*j, core::Secret(r.header.Get("X-Subject-Token")));
  if (!data.ok()) return data.error();
  if (catalog) {
    auto cat = ExtractCatalog(*j);
    if (!cat.ok()) return cat.error();
    *catalog = std::move(*cat);
  }
  return data;
}

// Callers hold mu_. Bumping the generation makes any reset still scheduled for the older token do
// nothing.
void ClientState::SetTokenLocked(const TokenData& data) {
  uint64_t gen;
  {
    std::unique_lock l(token_mu_);
    token_.token = data.token;
    gen = ++token_.gen;
    token_data_ = std::make_shared<const TokenData>(data);
  }
  ScheduleTokenResetLocked(data.expires_at, gen);
}

core::Error ClientState::Authenticate(const core::Context& ctx, const Credentials& creds) {
  std::lock_guard l(mu_);
  if (closed_) return core::New("client is already closed");
  core::Context c = WithRequestAttributes(ctx, OperationAttributes("auth.tokens.create"));
  Catalog catalog;
  auto data = RequestToken(c, creds, &catalog);
  if (!data.ok()) return data.error();
  {
    std::unique_lock tl(token_mu_);
    catalog_ = std::make_shared<const Catalog>(std::move(catalog));
  }
  // Credentials are kept only after a successful login, and without them Reauthenticate refuses.
  creds_ = creds;
  SetTokenLocked(*data);
  return {};
}

// used_gen is the generation of the token the refused request carried. If the token has moved past
// it, the current token is returned without a new request.
core::Error ClientState::Reauthenticate(const core::Context& ctx, uint64_t used_gen,
                                        TokenSnapshot* out) {
  logcore::Logger log = logcore::FromContext(ctx);
  log.Info("re-authentication requested");
  std::unique_lock l(mu_);
  if (!creds_) {
    core::Error err = core::New("client has no login to repeat");
    log.Error("re-authentication failed", {logcore::Err(err)});
    return err;
  }
  // Another attempt is asking for a new token: wait for its outcome rather than ask again.
  while (refresh_ && Token().gen == used_gen) {
    std::shared_ptr<Refresh> running = refresh_;
    l.unlock();
    const core::Signal& done = ctx.Done();
    if (core::WaitAny({&running->done, &done}) == 1) return ctx.Err();
    l.lock();
    // Its error is shared only when it failed and the token is unchanged. Otherwise the loop
    // checks again, and with no refresh running this attempt asks itself.
    if (running->err && Token().gen == used_gen) return running->err;
  }
  if (Token().gen == used_gen) {
    auto refresh = std::make_shared<Refresh>();
    refresh_ = refresh;
    // A copy, so the token request can run with mu_ released.
    const Credentials creds = *creds_;
    l.unlock();
    auto data = RequestToken(ctx, creds, nullptr);
    l.lock();
    // Cleared before firing, so woken waiters that retake mu_ see no running request.
    refresh_.reset();
    // A request cut short by this attempt's own context is no answer for the attempts that
    // waited on it: one of them asks again.
    if (!data.ok() && !ctx.Err()) refresh->err = data.error();
    if (data.ok()) SetTokenLocked(*data);
    refresh->done.Fire();
    if (!data.ok()) {
      log.Error("re-authentication failed", {logcore::Err(data.error())});
      return data.error();
    }
  }
  *out = Token();
  log.Info("re-authentication completed");
  return {};
}

void ClientState::ScheduleTokenResetLocked(clocking::Time expires_at, uint64_t gen) {
  clocking::Clock* clock = opts_.clock;
  const clocking::Duration remaining = clock->Until(expires_at);
  // Tokens with less than min_reissue_delay left are never dropped by a timer.
  if (remaining < opts_.min_reissue_delay) return;
  if (closed_) return;
  // Dividing first keeps large counts from overflowing. For example, 3600 s remaining gives 3000
  // s, which the jitter then varies.
  const int64_t five_sixths = remaining.count() / 6 * 5;
  const clocking::Duration delay(
      static_cast<int64_t>(jitter_.Apply(static_cast<double>(five_sixths))));
  // On the clock's shared timer thread, not a thread of its own: an idle client costs none.
  // A timer replaced here is stopped; one whose callback already runs finds a newer generation.
  reset_timer_ =
      clock->AfterFunc(std::max(delay, clocking::Duration(1)), [guard = reset_guard_, gen] {
        // The guard's lock is held while ResetToken runs, so Close waits for a reset that is
        // already under way.
        std::lock_guard g(guard->mu);
        if (guard->state != nullptr) guard->state->ResetToken(gen);
      });
}

void ClientState::ResetToken(uint64_t gen) {
  std::lock_guard l(mu_);
  std::unique_lock tl(token_mu_);
  // A newer login's token has a higher generation and is kept.
  if (token_.gen == gen) {
    // The lock order is mu_ then token_mu_, the same as in SetTokenLocked.
    token_.token = core::Secret();
    ++token_.gen;
    token_data_.reset();
  }
}

void ClientState::Close() {
  {
    // Waits for a reset that runs now; none runs after this.
    std::lock_guard g(reset_guard_->mu);
    reset_guard_->state = nullptr;
  }
  // The timer is taken out under mu_ and released only when Close returns, outside both locks.
  // Repeated calls find a null guard, closed_ already set and no timer.
  std::unique_ptr<clocking::Timer> timer;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    timer = std::move(reset_timer_);
  }
}

}  // namespace sdi
