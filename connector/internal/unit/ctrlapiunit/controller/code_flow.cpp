#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "connector/internal/database/registrations.h"
#include "connector/internal/events/events.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "connector/internal/zvadmin/admin_panel_url.h"
#include "pkg/clocking/deadline.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/korvane/backup_account_server/credentials.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"
#include "pkg/syncx/thread.h"
#include "pkg/token/scope.h"

namespace controller {

const char kRegistrationClientID[] = "8c0f3e52-6a1d-4b97-9e24-d5a7c3f1b086";

namespace {

// The OAuth error code of a failed poll ("authorization_pending", "slow_down", ...); empty when
// the identity provider gave none (a network failure, a 5xx).
std::string PollAnswer(const core::Error& err) {
  const auto* answer = core::As<backup_account_server::TokenError>(err);
  return answer ? answer->title : std::string();
}

// A provider's number of seconds as a wait in [lo, hi].
std::chrono::seconds ClampSeconds(int64_t s, std::chrono::seconds lo, std::chrono::seconds hi) {
  return std::chrono::seconds(std::clamp<int64_t>(s, lo.count(), hi.count()));
}

}  // namespace

std::string registratorScope(const config::Config& cfg) {
  return token::NamespacePrefix(cfg.GetCloudDNSDomain()) + "tenant-id::zarn_velt_registrator";
}

auth::auth(backup_account_server::BackupAccountServerPtr bas, std::string scope,
           clocking::Clock* clock)
    : bas_(std::move(bas)), scope_(std::move(scope)), clock_(clock) {}

core::Result<deviceCode> auth::getCode(const core::Context& ctx,
                                       const std::string& display_name) const {
  auto info = bas_->DeviceAuthorization(ctx, kRegistrationClientID, display_name, scope_);
  if (!info.ok()) return core::Wrap(info.error(), "device authorization error");
  deviceCode code;
  code.code = info->device_code;
  code.user_code = info->user_code;
  code.verification_uri = info->verification_uri;
  code.verification_uri_complete = info->verification_uri_complete;
  // The flow waits no longer than this, so it is what the operator is told too.
  code.expires_in =
      ClampSeconds(info->expires_in, std::chrono::seconds(0), kMaxCodeFlowWait).count();
  code.interval = info->interval;
  return code;
}

core::Result<core::Secret> auth::acquireToken(const core::Context& ctx,
                                              const deviceCode& code) const {
  const logcore::Logger log = logcore::FromContext(ctx);
  const backup_account_server::DeviceCodeCredentials credentials(kRegistrationClientID, code.code);
  const clocking::Time deadline = clock_->Now() + std::chrono::seconds(code.expires_in);
  clocking::Duration interval = ClampSeconds(code.interval, kMinPollInterval, kMaxCodeFlowWait);
  for (int64_t attempt = 0;; ++attempt) {
    auto token = bas_->GetToken(ctx, credentials);
    if (token.ok()) return token->access_token;
    const core::Error err = core::Wrap(token.error(), "failed to get access token");
    const std::string answer = PollAnswer(token.error());
    // The operator refused, or the code is dead: no later poll can succeed.
    if (answer == "access_denied" || answer == "expired_token") {
      return core::Wrap(err, "failed to acquire token from device code");
    }
    // Stopped while the poll was under way: its failure says nothing about the grant.
    if (ctx.Err()) return core::Wrap(err, "failed to acquire token from device code");
    if (answer == "slow_down") interval += kSlowDownStep;
    if (answer == "authorization_pending" || answer == "slow_down") {
      log.Debug("waiting for the registration to be approved",
                {logcore::Int("retry-attempt", attempt), logcore::Str("answer", answer)});
    } else {
      log.Warn("retrying due to error",
               {logcore::Int("retry-attempt", attempt), logcore::Err(err)});
    }
    // A poll after the code expired cannot succeed.
    if (clock_->Now() + interval > deadline) {
      return core::Wrap(err, "failed to acquire token from device code");
    }
    if (core::Error stopped = clock_->Sleep(ctx, interval)) {
      return core::Wrap(stopped, "failed to acquire token from device code");
    }
  }
}

core::Result<std::vector<std::string>> getClusterCapabilities(const core::Context& ctx,
                                                              const zarnvelt::Hub& hub) {
  auto cluster = hub.WebCP().Compute().Cluster().Get(ctx);
  if (!cluster.ok()) return core::Wrap(cluster.error(), "failed to get compute cluster info");
  const std::string& status = cluster->data.status;
  if (status == "active" || status == "warning") {
    return std::vector<std::string>{"private_cloud_compute", "private_cloud_storage"};
  }
  return std::vector<std::string>{"private_cloud_storage"};
}

namespace {

// Renews the lease of a running flow's row at once and then every third of its term, on a
// thread of its own, until it goes: the row's first lease ran from its creation, before the
// device authorization. A renewal that cannot reach the database is logged and tried at the
// next turn.
class codeFlowLease {
 public:
  codeFlowLease(database::Database& db, clocking::Clock* clock, uuidx::UUID registration,
                logcore::Logger log)
      : db_(db),
        clock_(clock),
        registration_(registration),
        log_(std::move(log)),
        stop_(core::WithCancel(core::Context::Background())) {
    auto started = syncx::StartThread([this] { Run(); });
    if (started.ok()) {
      thread_ = std::move(*started);
    } else {
      start_error_ = core::Wrap(started.error(), "failed to start the code flow lease renewals");
    }
  }
  ~codeFlowLease() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  codeFlowLease(const codeFlowLease&) = delete;
  codeFlowLease& operator=(const codeFlowLease&) = delete;

  // A flow whose lease nobody renews must not run: another start would take it for dead.
  const core::Error& StartError() const { return start_error_; }

 private:
  void Run() {
    const clocking::Duration every = database::kRegistrationFlowLeaseTerm / 3;
    // A ticker, not a sleep: the renewals keep pace with the flow's time without being a wait
    // of the flow's own.
    const std::unique_ptr<clocking::Ticker> ticker = clock_->NewTicker(every);
    do {
      core::WithCancelResult call = clocking::WithTimeout(stop_.ctx, every, clock_);
      core::Error err = db_.WithTx(call.ctx, [&](const core::Context& c, database::Executor& ex) {
        return db_.Registrations().RenewFlowLease(c, ex, registration_,
                                                  database::kRegistrationFlowLeaseTerm);
      });
      call.cancel();
      if (err && !stop_.ctx.Err()) {
        log_.Warn("failed to renew code flow lease",
                  {logcore::Str("registration-id", registration_.String()), logcore::Err(err)});
      }
    } while (!ticker->Next(stop_.ctx));
  }

  database::Database& db_;
  clocking::Clock* clock_;
  uuidx::UUID registration_;
  logcore::Logger log_;
  core::WithCancelResult stop_;
  core::Error start_error_;
  std::thread thread_;
};

}  // namespace

codeFlow::codeFlow(Domain domain, std::shared_ptr<const ClientMetrics> metrics, auth a,
                   deviceCode code, uuidx::UUID registration)
    : domain_(std::move(domain)),
      metrics_(std::move(metrics)),
      auth_(std::move(a)),
      code_(std::move(code)),
      registration_(registration) {
  // The flow runs on the scheduler: holding it, the flow's end could be what destroys it.
  domain_.scheduler.reset();
}

std::string codeFlow::Name() const { return CodeJobName(registration_); }

core::Error codeFlow::Execute(const core::Context& ctx) {
  const logcore::Logger log = logcore::FromContext(ctx);
  std::optional<std::string> zvms_id;
  core::Error err;
  {
    codeFlowLease lease(*domain_.db, auth_.clock(), registration_, log);
    err = lease.StartError();
    if (!err) err = execute(ctx, zvms_id);
  }
  if (!err) {
    log.Info("code flow execution completed successfully",
             {logcore::Str("registration-id", registration_.String())});
    return {};
  }
  err = core::Wrap(err, "code flow execution failed");
  std::vector<logcore::Field> fields = {logcore::Str("registration-id", registration_.String()),
                                        logcore::Err(err)};
  // The cluster is registered at ZVMS although the row says failed: the id finds it there.
  if (zvms_id) fields.push_back(logcore::Str("zvms-registration-id", *zvms_id));
  log.Error("code flow execution failed", std::move(fields));
  // The job's context may have ended (the daemon stops): the marking still has to happen.
  if (core::Error mark = onRegistrationFailed(cleanupctx::Get(ctx), registration_)) {
    if (core::Is(mark, logic::kRegistrationNotFound)) return err;  // deleted: nothing to mark
    log.Error("failed to mark registration as failed after code flow execution failure",
              {logcore::Str("registration-id", registration_.String()), logcore::Err(mark)});
  }
  return err;
}

core::Error codeFlow::onRegistrationFailed(const core::Context& ctx,
                                           const uuidx::UUID& registration) {
  if (core::Error err = domain_.registrations->UpdateStatus(ctx, registration,
                                                            logic::RegistrationStatus::kFailed)) {
    return core::Wrap(err, "failed to set registration status to failed");
  }
  if (core::Error err =
          domain_.registrations->UpdateHealth(ctx, registration, logic::HealthStatus::kUnhealthy)) {
    return core::Wrap(err, "failed to set registration health to unhealthy");
  }
  return {};
}

core::Error codeFlow::execute(const core::Context& ctx, std::optional<std::string>& zvms_id) {
  auto token = auth_.acquireToken(ctx, code_);
  if (!token.ok()) return core::Wrap(token.error(), "failed to acquire token");

  logic::Registrations& regs = *domain_.registrations;
  if (core::Error err =
          regs.UpdateStatus(ctx, registration_, logic::RegistrationStatus::kConfiguring)) {
    return core::Wrap(err, "failed to set registration status to configuring");
  }
  auto reg = regs.Get(ctx, registration_);
  if (!reg.ok()) return core::Wrap(reg.error(), "failed to get registration from db");

  auto capabilities = getClusterCapabilities(ctx, *domain_.zv_hub);
  if (!capabilities.ok()) {
    return core::Wrap(capabilities.error(), "failed to get cluster capabilities");
  }
  auto panel = zvadmin::ResolveAdminPanelURL(ctx, domain_.zv_hub->Openstack()->Keystone());
  if (!panel.ok()) return core::Wrap(panel.error(), "failed to resolve admin panel URL");

  client::ZarnVeltServicePtr zv =
      createZarnVeltServiceClient(domain_.hcb, *metrics_, reg->datacenter_url, *token);
  client::RegistrationSpec body;
  body.cluster_name = reg->registered_name;
  body.registration_type = reg->type.str();
  body.capabilities = *capabilities;
  body.admin_management_panel_url = *panel;
  // Cancelled (a deletion) or stopped before ZVMS is asked: nothing is registered there.
  if (core::Error err = ctx.Err()) {
    return core::Wrap(err, "failed to register cluster in management service");
  }
  // Once asked, the exchange and the record of its answer run to their end on the cleanup
  // context: a deletion that cancelled the flow meanwhile waits for it, and withdraws what the
  // row then names; cut short, the registration would stay at ZVMS unknown to the row.
  const core::Context record = cleanupctx::Get(ctx);
  // Under the row's id: the client repeats the call after a lost or late answer, and ZVMS
  // answers that repeat with the registration the first one made, never a second.
  auto made = zv->RegisterCluster(record, body, registration_.String());
  if (!made.ok()) {
    return core::Wrap(made.error(), "failed to register cluster in management service");
  }
  zvms_id = made->id;

  std::optional<uuidx::UUID> rmx = uuidx::UUID::Parse(made->id);
  if (!rmx) {
    return core::Wrap(core::New("invalid UUID " + strx::Quote(made->id)),
                      "failed to parse registration id from management service");
  }
  if (core::Error err = regs.UpdateRMXRegistration(record, registration_, *rmx, made->client_id,
                                                   made->client_secret)) {
    return core::Wrap(err, "failed to update registration");
  }
  if (core::Error err =
          regs.UpdatePartnerInfo(ctx, registration_, made->partner_id, made->partner_name)) {
    return core::Wrap(err, "failed to update partner info");
  }
  if (core::Error err =
          regs.UpdateStatus(ctx, registration_, logic::RegistrationStatus::kRegisteredNoSSO)) {
    return core::Wrap(err, "failed to set registration status to registered no sso");
  }
  if (core::Error err = domain_.event_bus->Publish(ctx, events::EventRegistrationChanged())) {
    return core::Wrap(err, "failed to publish cluster registration event");
  }
  return {};
}

}  // namespace controller
