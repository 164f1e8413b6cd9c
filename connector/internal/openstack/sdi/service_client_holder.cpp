/*
 * Runs the operations of one service. A holder builds its ServiceClient lazily, once, on first
 * use, and every attempt gets a copy with its own context, metrics attributes and token. Run
 * repeats attempts under the client's retry options, with an optional timeout per attempt. It
 * stops at once on 4xx refusals, truncated lists and thread exhaustion. A create is guarded: once
 * its request was sent and failed, a retry first runs the look function to find the resource, and
 * without one the create is not repeated.
 */
#include "connector/internal/openstack/sdi/service_client_holder.h"

#include <mutex>
#include <optional>

#include "connector/internal/openstack/sdi/client_state.h"
#include "connector/internal/openstack/sdi/paging.h"
#include "connector/internal/openstack/sdi/request_attributes.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/clocking/deadline.h"
#include "pkg/logcore/context.h"
#include "pkg/repeatx/context.h"
#include "pkg/repeatx/delay.h"
#include "pkg/syncx/thread.h"

namespace sdi {

namespace {

struct ServiceInfo {
  const char* type;         // catalog type
  const char* api_service;  // OpenStack-API-Version service name
  const char* resource_version;
};

// For example the network service gets the resource base <endpoint>v2.0/, while block storage is
// found in the catalog as volumev3 but names itself "volume" in the version header.
ServiceInfo InfoOf(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::kIdentity:
      return {"identity", "identity", ""};
    case ServiceKind::kCompute:
      return {"compute", "compute", ""};
    case ServiceKind::kNetwork:
      return {"network", "network", "v2.0/"};
    case ServiceKind::kBlockStorage:
      return {"volumev3", "volume", ""};
    case ServiceKind::kImage:
      return {"image", "image", "v2/"};
    case ServiceKind::kPlacement:
      return {"placement", "placement", ""};
    case ServiceKind::kMetric:
      return {"metric", "metric", ""};
  }
  // A value outside the enum gives empty names.
  return {"", "", ""};
}

// A failure that another attempt would meet again: a refusal with a 4xx status, or a list
// that the identity service cut at its list limit.
bool IsPermanent(const core::Error& err) {
  // A list cut at the limit counts as permanent whatever status the list had.
  if (core::Is(err, kListTruncated)) return true;
  // The innermost cause is checked, so a 4xx wrapped by re-authentication or action errors still
  // counts, including a 401 left after re-authentication.
  core::Error inner = InnermostCause(err);
  auto* s = dynamic_cast<const httperr::StatusError*>(inner.node());
  return s && s->status() >= 400 && s->status() <= 499;
}

}  // namespace

core::Result<ServiceClient> MakeServiceClient(const std::shared_ptr<ClientState>& state,
                                              ServiceKind kind, const std::string& microversion,
                                              EndpointOpts eo) {
  const ServiceInfo info = InfoOf(kind);
  // Empty region and availability fall back to the common options before no_opts is computed, so
  // common options alone make the identity service look in the catalog.
  const CommonEndpointOpts& common = state->opts().common_endpoint_opts;
  if (eo.region.empty()) eo.region = common.region;
  if (eo.availability.empty()) eo.availability = common.availability;
  const bool no_opts =
      eo.type.empty() && eo.name.empty() && eo.region.empty() && eo.availability.empty();
  // The type default is applied after no_opts, so it does not count as an option.
  if (eo.type.empty()) eo.type = info.type;

  ServiceClient sc;
  sc.state_ = state;
  sc.service_type_ = info.type;
  sc.api_service_ = info.api_service;
  sc.microversion_ = microversion;
  if (kind == ServiceKind::kIdentity && no_opts) {
    // Without options the identity service uses the auth address rather than the catalog.
    sc.endpoint_ = state->identity_base() + "v3/";
  } else {
    std::shared_ptr<const Catalog> catalog = state->catalog();
    // Every other case needs a catalog, which exists only after a login.
    if (!catalog) return core::New("client is not authenticated");
    auto url = LocateEndpoint(*catalog, eo);
    if (!url.ok()) return url.error();
    sc.endpoint_ = *url;
    // The identity API is always asked in version 3, whatever version the catalog names.
    if (kind == ServiceKind::kIdentity) sc.endpoint_ = IdentityBase(*url) + "v3/";
  }
  // For example an image endpoint ending in "image/" gives a resource base ending in "image/v2/".
  sc.resource_base_ = sc.endpoint_ + info.resource_version;
  return sc;
}

// Shared by the holder's copies through lazy_, so the client is built once for all of them; a
// failed build is kept and returned to every later caller.
struct serviceClientHolder::Lazy {
  std::shared_ptr<ClientState> state;
  ServiceKind kind = ServiceKind::kIdentity;
  std::string microversion;
  EndpointOpts endpoint_opts;
  std::once_flag once;
  std::optional<core::Result<ServiceClient>> client;

  const core::Result<ServiceClient>& Get() {
    // call_once makes concurrent first callers wait for the one build.
    std::call_once(once, [this] {
      client.emplace(MakeServiceClient(state, kind, microversion, endpoint_opts));
    });
    return *client;
  }
};

serviceClientHolder::serviceClientHolder(std::shared_ptr<ClientState> state, ServiceKind kind,
                                         std::string microversion, EndpointOpts endpoint_opts)
    : state_(state), lazy_(std::make_shared<Lazy>()) {
  lazy_->state = std::move(state);
  lazy_->kind = kind;
  lazy_->microversion = std::move(microversion);
  lazy_->endpoint_opts = std::move(endpoint_opts);
}

clocking::Clock* serviceClientHolder::clock() const {
  return state_ ? state_->clock() : clocking::Real();
}

OperationTracking serviceClientHolder::StartTracking(const std::string& operation,
                                                     const core::Error* final_error) const {
  // Without metrics in the options, the returned tracking is empty.
  if (!state_ || !state_->opts().metrics) return {};
  return state_->opts().metrics->operations()->Start(operation, final_error, state_->clock());
}

core::Error serviceClientHolder::RunAttempt(const core::Context& ctx, std::string_view name,
                                            const ServiceClient& base,
                                            const AttemptFunc& attempt) const {
  // The base is copied so that each attempt's context and token stay its own.
  ServiceClient sc = base;
  sc.ctx_ = WithRequestAttributes(ctx, OperationAttributes(std::string(name)));
  // A fresh AttemptToken per attempt means a re-authentication inside one attempt changes only
  // that attempt's token; the shared state's token is only its starting value.
  sc.token_ = std::make_shared<AttemptToken>();
  TokenSnapshot snap = state_->Token();
  // An empty token is replaced before the attempt, passing the state's generation so concurrent
  // attempts share one token request.
  if (snap.token.empty()) {
    logcore::FromContext(ctx).Info("force re-authentication due to missing authentication token");
    TokenSnapshot fresh;
    if (core::Error err = state_->Reauthenticate(sc.ctx_, snap.gen, &fresh)) {
      return core::Wrap(err, "failed to re-authenticate");
    }
    snap = std::move(fresh);
  }
  sc.token_->Set(std::move(snap));
  return attempt(sc);
}

core::Error serviceClientHolder::Do(const core::Context& ctx, std::string_view name,
                                    const AttemptFunc& attempt) const {
  // Do is Run without the create guard and without a look function.
  return Run(ctx, name, attempt, false, {});
}

core::Error serviceClientHolder::DoCreate(const core::Context& ctx, std::string_view name,
                                          const AttemptFunc& attempt, const LookFunc& look) const {
  return Run(ctx, name, attempt, true, look);
}

core::Error serviceClientHolder::Run(const core::Context& ctx, std::string_view name,
                                     const AttemptFunc& attempt, bool create,
                                     const LookFunc& look) const {
  // A default-constructed holder has no lazy client and fails here.
  if (!lazy_) return core::New("facade has no OpenStack client");
  const core::Result<ServiceClient>& base = lazy_->Get();
  if (!base.ok()) return base.error();
  const options& opts = state_->opts();
  // Without retry options there is exactly one attempt, with no timeout and no create guard.
  if (opts.retry_options.empty()) return RunAttempt(ctx, name, *base, attempt);

  // A create whose earlier attempt may have made the resource looks for it before it sends
  // the create again. `sent`: the attempt got as far as the create's own request.
  bool uncertain = false;
  bool sent = false;
  // After an uncertain create, look runs first: finding the resource makes the attempt succeed
  // without sending the create again, and a look error fails the attempt.
  AttemptFunc guarded = [&](const ServiceClient& sc) -> core::Error {
    if (uncertain) {
      auto found = look(sc);
      if (!found.ok()) return found.error();
      if (*found) return {};
    }
    // sent is set just before the create, so a failure in look leaves it false.
    sent = true;
    return attempt(sc);
  };
  const AttemptFunc& each = create ? guarded : attempt;

  logcore::Logger log = logcore::FromContext(ctx);
  clocking::Clock* clock = state_->clock();
  // The factory gives a fresh sequence of timeouts per operation; the first is taken now and the
  // next only after an attempt times out.
  std::function<clocking::Duration()> timeouts;
  clocking::Duration timeout{0};
  if (opts.request_timeout_factory) {
    timeouts = opts.request_timeout_factory();
    timeout = timeouts();
  }
  int failed = 0;
  repeatx::Operation try_once = [&](const core::Error&) -> core::Error {
    core::Error err;
    // Cleared per attempt so it reflects only this attempt's create.
    sent = false;
    if (timeouts) {
      core::WithCancelResult actx = clocking::WithTimeout(ctx, timeout, clock);
      err = RunAttempt(actx.ctx, name, *base, each);
      // The timer context is cancelled as soon as the attempt returns.
      actx.cancel();
      // Only a deadline failure moves to the next timeout; other failures keep the current one.
      if (err && core::Is(err, core::kDeadlineExceeded)) {
        log.Info("attempt timed out", {logcore::Dur("timeout", timeout)});
        timeout = timeouts();
      }
    } else {
      err = RunAttempt(ctx, name, *base, each);
    }
    if (!err) return {};
    // A permanent failure ends the repeat at once with its error.
    if (IsPermanent(err)) return repeatx::Stop(err);
    // A thread the process could not start (at its thread limit) is not waited for: the
    // backoff would hold this caller's threads, and those of every caller waiting on it,
    // while the retry needs one of them. The work fails and is delivered again later.
    if (core::Is(err, syncx::kThreadUnavailable)) return repeatx::Stop(err);
    // A create refused with 401 whose re-authentication failed was not acted on.
    if (create && sent && !core::As<ReauthenticationFailedError>(err)) {
      if (!look) {
        log.Warn("create not repeated: the service may have made it before the failure",
                 {logcore::Err(err), logcore::Str("operation", std::string(name))});
        return repeatx::Stop(err);
      }
      // Later attempts now look before creating; uncertain is never cleared within the operation.
      uncertain = true;
    }
    log.Warn("unsuccessful attempt will be retried",
             {logcore::Err(err), logcore::Int("attempt", failed++)});
    // A temporary error lets the repeat wait its delay and call try_once again.
    return repeatx::Temporary(err);
  };
  std::vector<RetryOption> delay_opts = opts.retry_options;
  // The caller's context is appended to the configured options, so the delays between attempts run
  // under it.
  delay_opts.push_back(repeatx::SetContext(ctx));
  // StopOnSuccess ends the loop at the first attempt without error; a Stop error ends it at once
  // with its cause.
  return repeatx::WithContext(ctx).Repeat(
      {try_once, repeatx::StopOnSuccess(), repeatx::WithDelay(clock, std::move(delay_opts))});
}

}  // namespace sdi
