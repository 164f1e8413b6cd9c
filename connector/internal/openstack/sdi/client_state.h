// ClientState: the shared state of one login (the "provider client"): identity address, HTTP
// client, credentials kept for re-authentication, the token with its generation, the catalog,
// and the pending token reset. Facades, per-attempt service clients and the Client hold it by
// shared pointer; its destructor cancels the pending reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/openstack/sdi/catalog.h"
#include "connector/internal/openstack/sdi/credentials.h"
#include "connector/internal/openstack/sdi/options.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/signal.h"
#include "pkg/http/httpc/client.h"
#include "pkg/jitter/jitter.h"

namespace sdi {

// The token at one moment. The generation changes with every new token and every drop, so
// "the token this attempt used" is compared without comparing secrets, and an attempt that
// found no token names the drop it saw.
struct TokenSnapshot {
  core::Secret token;
  uint64_t gen = 0;
};

// The token copy of one attempt.
struct AttemptToken {
  mutable std::mutex mu;
  TokenSnapshot snap;
  TokenSnapshot Get() const {
    std::lock_guard l(mu);
    return snap;
  }
  void Set(TokenSnapshot s) {
    std::lock_guard l(mu);
    snap = std::move(s);
  }
};

class ClientState {
 public:
  ClientState(std::string identity_base, httpc::Client http, options opts);
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  // The login: a token request with `creds`, kept for re-authentication.
  core::Error Authenticate(const core::Context& ctx, const Credentials& creds);
  // The re-authentication hook of an attempt that used (or found missing) the token of
  // generation `used_gen`: asks for a new token only when the shared token is still of that
  // generation, then gives the shared token in `out`. One token request runs at a time, and
  // without the client's mutex: an attempt that needs a new token while one is being asked
  // for waits for that request's outcome (its error too) under its own context, so a
  // hanging identity service holds only the attempts that need it, each until its own end.
  core::Error Reauthenticate(const core::Context& ctx, uint64_t used_gen, TokenSnapshot* out);
  // Cancels the pending token reset and refuses further logins; once it has returned, no reset
  // runs any more. Harmless when repeated.
  void Close();

  // The aliases of the network service's extensions, learnt once per client: `fetch` runs
  // while none are known (a failed fetch is not kept, so the next call asks again).
  using Aliases = std::shared_ptr<const std::set<std::string>>;
  core::Result<Aliases> NetworkExtensions(const std::function<core::Result<Aliases>()>& fetch);

  TokenSnapshot Token() const;
  std::shared_ptr<const TokenData> token_data() const;
  std::shared_ptr<const Catalog> catalog() const;
  bool CanReauthenticate() const;

  const std::string& identity_base() const { return identity_base_; }
  const httpc::Client& http() const { return http_; }
  const options& opts() const { return opts_; }
  clocking::Clock* clock() const { return opts_.clock; }

 private:
  // What a token reset's timer reaches: this state, until Close clears it. The reset runs on
  // the clock's shared timer thread, holding `mu` while it uses the state, so once Close has
  // cleared it under `mu` no reset runs.
  struct ResetGuard {
    std::mutex mu;
    ClientState* state = nullptr;
  };

  core::Result<TokenData> RequestToken(const core::Context& ctx, const Credentials& creds,
                                       Catalog* catalog) const;
  void SetTokenLocked(const TokenData& data);
  void ScheduleTokenResetLocked(clocking::Time expires_at, uint64_t gen);
  // Drops the token when it is still of generation `gen`.
  void ResetToken(uint64_t gen);

  const std::string identity_base_;
  const httpc::Client http_;
  const options opts_;

  // A token request of a re-authentication: done fires when it has ended, with err set.
  struct Refresh {
    core::Signal done;
    core::Error err;
  };

  std::mutex mu_;  // the client's mutex: login, re-authentication, token drop, close
  std::shared_ptr<Refresh> refresh_;  // the running token request; none when there is none
  bool closed_ = false;
  std::optional<Credentials> creds_;
  jitter::Jitter jitter_;
  const std::shared_ptr<ResetGuard> reset_guard_;
  std::unique_ptr<clocking::Timer> reset_timer_;  // the pending token reset

  mutable std::shared_mutex token_mu_;
  TokenSnapshot token_;
  std::shared_ptr<const TokenData> token_data_;
  std::shared_ptr<const Catalog> catalog_;

  std::mutex extensions_mu_;
  Aliases network_extensions_;
};

// The identity base of an auth address: the address without a trailing version segment
// ("/v3", "/v2.0"), ending with "/".
std::string IdentityBase(const std::string& auth_url);

}  // namespace sdi
