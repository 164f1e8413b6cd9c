#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "connector/internal/database/registrations.h"
#include "connector/internal/database/sentinels.h"
#include "connector/internal/events/events.h"
#include "connector/internal/jobs/stop_hold.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/flow_record.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_call.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "connector/internal/zvadmin/admin_panel_url.h"
#include "pkg/clocking/deadline.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/http/httperr/httperr.h"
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

// Renews the lease of a running flow's row at once and then every third of its term, on a
// thread of its own, until it is stopped: the row's first lease ran from its creation, before
// the device authorization. A renewal that cannot reach the database is logged and tried at the
// next turn; one that finds the row no longer in the flow (failed by another daemon whose flow
// lease had ended, or deleted) ends the renewals and calls `lost`: the flow stops at once.
class codeFlowLease {
 public:
  codeFlowLease(database::Database& db, clocking::Clock* clock, uuidx::UUID registration,
                clocking::Duration term, logcore::Logger log, core::CancelFunc lost)
      : db_(db),
        clock_(clock),
        registration_(registration),
        term_(term),
        log_(std::move(log)),
        lost_(std::move(lost)),
        stop_(core::WithCancel(core::Context::Background())) {
    auto started = syncx::StartThread([this] { Run(); });
    if (started.ok()) {
      thread_ = std::move(*started);
    } else {
      start_error_ = core::Wrap(started.error(), "failed to start the code flow lease renewals");
    }
  }
  ~codeFlowLease() { Stop(); }
  codeFlowLease(const codeFlowLease&) = delete;
  codeFlowLease& operator=(const codeFlowLease&) = delete;

  // A flow whose lease nobody renews must not run: another start would take it for dead.
  const core::Error& StartError() const { return start_error_; }
  // Ends the renewals (the flow writes its last status next) and waits for them.
  void Stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Whether a renewal found that the flow no longer owns its row. Read after Stop.
  bool Lost() const { return was_lost_.load(); }

 private:
  void Run() {
    const clocking::Duration every = term_ / 3;
    // A ticker, not a sleep: the renewals keep pace with the flow's time without being a wait
    // of the flow's own.
    const std::unique_ptr<clocking::Ticker> ticker = clock_->NewTicker(every);
    do {
      core::WithCancelResult call = clocking::WithTimeout(stop_.ctx, every, clock_);
      core::Error err = db_.WithTx(call.ctx, [&](const core::Context& c, database::Executor& ex) {
        return db_.Registrations().RenewFlowLease(
            c, ex, registration_, std::chrono::duration_cast<std::chrono::microseconds>(term_));
      });
      call.cancel();
      if (core::Is(err, database::kRegistrationTakenOver)) {
        was_lost_ = true;
        lost_();
        return;
      }
      if (err && !stop_.ctx.Err()) {
        log_.Warn("failed to renew code flow lease",
                  {logcore::Str("registration-id", registration_.String()), logcore::Err(err)});
      }
    } while (!ticker->Next(stop_.ctx));
  }

  database::Database& db_;
  clocking::Clock* clock_;
  uuidx::UUID registration_;
  clocking::Duration term_;
  logcore::Logger log_;
  core::CancelFunc lost_;
  core::WithCancelResult stop_;
  std::atomic<bool> was_lost_ = false;
  core::Error start_error_;
  std::thread thread_;
};

namespace {

// How long the record of ZVMS's answer, or the failed-marking after the call, may wait for the
// database (a row lock another transaction holds, a restart): the flow's grant covers it.
constexpr std::chrono::seconds kRecordWait{30};
// The client's time-out of a domain without configuration (a test's).
constexpr std::chrono::seconds kDefaultClientTimeout{30};

}  // namespace

// What a flow left: the status it last wrote, and what ZVMS made for it.
struct codeFlow::outcome {
  logic::RegistrationStatus status = logic::RegistrationStatus::kPending;
  std::optional<std::string> zvms_id;  // ZVMS answered with a registration
  std::optional<uuidx::UUID> made;     // ... whose id is a UUID: it can be withdrawn
  client::ZarnVeltServicePtr zv;       // the client that made it, under the flow's token
  cloudRegistration answer;            // ... with its client
  // Whether the row names it: withdrawn only when the row is known not to.
  rowNaming naming = rowNaming::kDoesNotName;
  // Taken as the registration call goes out: what follows it (the call, the record of its
  // answer or the failed-marking, the withdrawal) runs on its context, which neither the job's
  // end (a stop, a deletion) nor the loss of the row ends, and the stop waits for it.
  std::unique_ptr<jobs::StopHold> grant;
};

codeFlow::codeFlow(Domain domain, std::shared_ptr<const ClientMetrics> metrics, auth a,
                   deviceCode code, uuidx::UUID registration)
    : domain_(std::move(domain)),
      metrics_(std::move(metrics)),
      auth_(std::move(a)),
      code_(std::move(code)),
      registration_(registration) {
  client_timeout_ = kDefaultClientTimeout;
  if (domain_.env && domain_.env->Config().registration.client_timeout.count() > 0) {
    client_timeout_ = domain_.env->Config().registration.client_timeout;
  }
  if (domain_.env && domain_.env->Config().testing.registration_lease_term.count() > 0) {
    lease_term_ = domain_.env->Config().testing.registration_lease_term;
  }
  // The flow runs on the scheduler: holding it, the flow's end could be what destroys it.
  domain_.scheduler.reset();
}

std::string codeFlow::Name() const { return CodeJobName(registration_); }

core::Error codeFlow::Execute(const core::Context& ctx) {
  const logcore::Logger log = logcore::FromContext(ctx);
  outcome out;
  core::Error err;
  bool lost = false;
  {
    // Ends what the flow does (not its call to ZVMS) once its row is no longer its own.
    core::WithCancelResult work = core::WithCancel(ctx);
    codeFlowLease lease(*domain_.db, auth_.clock(), registration_, lease_term_, log, work.cancel);
    err = lease.StartError();
    if (!err) err = execute(ctx, work.ctx, lease, out);
    lease.Stop();
    work.cancel();
    lost = lease.Lost() || core::Is(err, database::kRegistrationTakenOver);
  }
  if (!err) {
    log.Info("code flow execution completed successfully",
             {logcore::Str("registration-id", registration_.String())});
    return {};
  }
  err = core::Wrap(err, "code flow execution failed");
  std::vector<logcore::Field> fields = {logcore::Str("registration-id", registration_.String()),
                                        logcore::Err(err)};
  if (out.zvms_id) fields.push_back(logcore::Str("zvms-registration-id", *out.zvms_id));
  if (out.naming == rowNaming::kCannotTell) {
    // The record may have been made: withdrawn, the registration could be the one the row
    // names. Left at ZVMS, and the operator told which it is and for which row.
    log.Error(
        "code flow cannot tell whether its row names the registration it made: left at the "
        "management service",
        std::move(fields));
    return err;
  }
  if (lost) {
    // Another daemon failed the row (this one was paused past its lease) or it was deleted:
    // the row is no longer this flow's to write. A registration at ZVMS that no row names
    // would stay there for good: withdrawn.
    log.Warn("code flow lost its registration row", std::move(fields));
    // A registration made under the flow's grant is withdrawn within it.
    if (out.made) withdraw(out.grant->ctx(), out);
    return err;
  }
  log.Error("code flow execution failed", std::move(fields));
  // The row names what ZVMS made: it is registered, whatever failed after.
  if (out.naming == rowNaming::kNames) return err;
  // What ZVMS made is withdrawn first: one that stays there (refused, not answered) is kept in
  // the row as it is failed, so that the row's deletion withdraws it.
  const bool keep = out.made && !withdraw(out.grant->ctx(), out) && !out.answer.client_id.empty() &&
                    !out.answer.client_secret.empty();
  // The job's context may have ended (the daemon stops): the marking still has to happen,
  // within the flow's grant once the call went out.
  core::WithCancelResult mark_ctx =
      out.grant ? clocking::WithTimeout(out.grant->ctx(), kRecordWait, auth_.clock())
                : core::WithCancel(cleanupctx::Get(ctx));
  core::Error mark = onRegistrationFailed(mark_ctx.ctx, out.status, keep ? &out.answer : nullptr);
  mark_ctx.cancel();
  if (mark && !core::Is(mark, database::kRegistrationTakenOver)) {
    log.Error("failed to mark registration as failed after code flow execution failure",
              {logcore::Str("registration-id", registration_.String()), logcore::Err(mark)});
  }
  return err;
}

bool codeFlow::withdraw(const core::Context& ctx, const outcome& out) {
  const logcore::Logger log = logcore::FromContext(ctx);
  std::vector<logcore::Field> fields = {logcore::Str("registration-id", registration_.String()),
                                        logcore::Str("zvms-registration-id", out.made->String())};
  core::Error err = out.zv->UnRegisterCluster(ctx, *out.made);
  if (err && !httperr::IsNotFound(err)) {
    fields.push_back(logcore::Err(err));
    log.Error("failed to withdraw the cluster's registration from the management service",
              std::move(fields));
    return false;
  }
  log.Info("withdrew the cluster's registration that no row names from the management service",
           std::move(fields));
  return true;
}

core::Error codeFlow::onRegistrationFailed(const core::Context& ctx,
                                           const logic::RegistrationStatus& from,
                                           const cloudRegistration* keep) {
  // Status and health (and what is kept) in one write, while the row is still where the flow
  // left it.
  const database::RegistrationStatus status(from.str());
  core::Error err = domain_.db->WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
    if (keep == nullptr) return domain_.db->Registrations().FailFlow(c, ex, registration_, status);
    return domain_.db->Registrations().FailFlowKeeping(c, ex, registration_, status, keep->id,
                                                       keep->client_id, keep->client_secret);
  });
  if (err) return core::Wrap(err, "failed to set registration status to failed");
  return {};
}

core::Error codeFlow::execute(const core::Context& ctx, const core::Context& work,
                              codeFlowLease& lease, outcome& out) {
  auto token = auth_.acquireToken(work, code_);
  if (!token.ok()) return core::Wrap(token.error(), "failed to acquire token");

  database::Database& db = *domain_.db;
  core::Error err = db.WithTx(work, [&](const core::Context& c, database::Executor& ex) {
    return db.Registrations().AdvanceFlow(c, ex, registration_,
                                          database::RegistrationStatus::kPending,
                                          database::RegistrationStatus::kConfiguring);
  });
  if (err) return core::Wrap(err, "failed to set registration status to configuring");
  out.status = logic::RegistrationStatus::kConfiguring;

  logic::Registrations& regs = *domain_.registrations;
  auto reg = regs.Get(work, registration_);
  if (!reg.ok()) return core::Wrap(reg.error(), "failed to get registration from db");

  auto capabilities = getClusterCapabilities(work, *domain_.zv_hub);
  if (!capabilities.ok()) {
    return core::Wrap(capabilities.error(), "failed to get cluster capabilities");
  }
  auto panel = zvadmin::ResolveAdminPanelURL(work, domain_.zv_hub->Openstack()->Keystone());
  if (!panel.ok()) return core::Wrap(panel.error(), "failed to resolve admin panel URL");

  out.zv = createZarnVeltServiceClient(RegistrationCallClient(domain_.hcb, client_timeout_),
                                       *metrics_, reg->datacenter_url, *token);
  client::RegistrationSpec body;
  body.cluster_name = reg->registered_name;
  body.registration_type = reg->type.str();
  body.capabilities = *capabilities;
  body.admin_management_panel_url = *panel;
  // Cancelled (a deletion), stopped or taken over before ZVMS is asked: nothing is registered
  // there.
  if (core::Error err = work.Err()) {
    return core::Wrap(err, "failed to register cluster in management service");
  }
  // Once asked, the exchange runs to its answer, or to the end of its own tries, although the
  // job's context ends (a stop, a deletion) or the row is lost meanwhile: cut short, the
  // registration could stay at ZVMS unknown to anyone. The grant covers the call, the record
  // of its answer and, when that fails, the failed-marking and the withdrawal. Under the row's
  // id: the client repeats the call after a lost or late answer, and ZVMS answers that repeat
  // with the registration the first one made, never a second.
  const clocking::Duration call_bound = RegistrationCallBound(client_timeout_);
  out.grant = std::make_unique<jobs::StopHold>(ctx, 3 * call_bound + kRecordWait, auth_.clock());
  const core::Context& granted = out.grant->ctx();
  auto made = out.zv->RegisterCluster(granted, body, registration_.String());
  if (!made.ok()) {
    return core::Wrap(made.error(), "failed to register cluster in management service");
  }
  out.zvms_id = made->id;
  out.made = uuidx::UUID::Parse(made->id);
  if (!out.made) {
    return core::Wrap(core::New("invalid UUID " + strx::Quote(made->id)),
                      "failed to parse registration id from management service");
  }
  // The answer is recorded within the grant (a stop must not lose it), in one write that
  // holds only while the row is still this flow's: the renewals end first.
  lease.Stop();
  if (lease.Lost()) {
    return core::Wrap(database::kRegistrationTakenOver, "failed to update registration");
  }
  // A record whose commit went unacknowledged is settled by reading the row back, for as long
  // as the call itself could have taken.
  out.answer = {*out.made, made->client_id, made->client_secret, made->partner_id,
                made->partner_name};
  core::WithCancelResult settle = clocking::WithTimeout(granted, call_bound, auth_.clock());
  const flowRecord record =
      recordCloudRegistration(settle.ctx, auth_.clock(), db, regs, registration_, out.answer);
  settle.cancel();
  out.naming = record.naming;
  if (record.naming != rowNaming::kNames) {
    return core::Wrap(record.err, "failed to update registration");
  }
  out.status = logic::RegistrationStatus::kRegisteredNoSSO;
  if (core::Error err = domain_.event_bus->Publish(ctx, events::EventRegistrationChanged())) {
    return core::Wrap(err, "failed to publish cluster registration event");
  }
  return {};
}

}  // namespace controller
