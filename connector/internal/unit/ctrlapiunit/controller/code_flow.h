// The device-code flow of a registration (RFC 8628). Register asks the identity provider of
// the registration's datacenter for a device code (auth::getCode) and schedules a codeFlow job;
// the job polls for the access token while the operator approves in the cloud's portal, then
// registers the cluster with ZVMS under that token, stores the answer in the row, sets it
// registered_no_sso and publishes registration-changed, upon which agent control starts the
// registration's agent unit.
//
// Polling follows the RFC, not the interval alone: polls are at least kMinPollInterval apart
// (also when the provider says 0), each slow_down answer lengthens the interval by
// kSlowDownStep for good, and access_denied or expired_token end the flow at once. The flow
// waits at most kMaxCodeFlowWait, whatever expires_in the provider gives.
//
// A failed flow marks its row failed and unhealthy under the cleanup context, so that a flow
// ended by the daemon's stop still marks its row. Once it has asked ZVMS to register the
// cluster, nothing but the call's own tries ends that call (registration_call.h): not the job's
// end (a stop, a deletion), not the loss of the row. The call, the record of its answer (or the
// failed-marking and the withdrawal) run under a jobs::StopHold for what they can take, so a
// stop waits for them: a deletion that cancelled the flow waits for it and withdraws what the
// row names, and a stop leaves the row naming what ZVMS made. A registration ZVMS made that the
// row is known not to name (the flow failed after the call) is withdrawn by the flow; one it
// cannot withdraw is kept in the row it fails, for the row's deletion. A record whose commit
// went unacknowledged is read back until the flow can tell (flow_record.h); one it cannot tell
// about is left at ZVMS and logged beside the row's id.
//
// The flow owns its row while the row is in the flow's state: every write (the lease's renewal
// included) holds only while the row is still pending or configuring as the flow left it. While
// it runs, the flow renews its row's lease (database::kRegistrationFlowLeaseTerm), so that
// another process's start on the same database knows the flow is alive and leaves its row
// alone; a flow that outlived its lease (a paused process) may find its row failed by another
// daemon, or deleted: a write matching no row (database::kRegistrationTakenOver) stops the flow
// at once, it writes nothing more and withdraws what ZVMS made for it. The device code, the
// access token and the client secret are secrets: none of them reaches a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/config/config.h"
#include "connector/internal/database/registrations.h"
#include "connector/internal/jobs/scheduler.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"
#include "connector/internal/zarnvelt/hub.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/uuidx/uuid.h"

namespace controller {

// The public OAuth client of registrations, sent in the device authorization and every poll.
extern const char kRegistrationClientID[];
// The shortest wait between two token polls, and what a slow_down answer adds to it.
inline constexpr std::chrono::seconds kMinPollInterval{5};
inline constexpr std::chrono::seconds kSlowDownStep{5};
// The longest a flow waits for the operator's approval.
inline constexpr std::chrono::minutes kMaxCodeFlowWait{30};

// "urn:<cloud DNS domain>:tenant-id::zarn_velt_registrator".
std::string registratorScope(const config::Config& cfg);

// The device authorization answer as the flow keeps it. `expires_in` is already capped at
// kMaxCodeFlowWait (and 0 when the provider gave less than nothing).
struct deviceCode {
  core::Secret code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;  // seconds
  int64_t interval = 0;    // seconds, as the provider gave it
};

// The device-flow client of one datacenter's identity provider; waits run on `clock`.
class auth {
 public:
  auth(backup_account_server::BackupAccountServerPtr bas, std::string scope,
       clocking::Clock* clock);

  // One device authorization for `display_name`. Error: "device authorization error: <cause>".
  core::Result<deviceCode> getCode(const core::Context& ctx, const std::string& display_name) const;

  // Polls until the operator approved (the access token), the provider refused or the code
  // expired, the wait ran out or `ctx` ended. Error: "failed to acquire token from device code:
  // failed to get access token: <last answer>" (or the context's error).
  core::Result<core::Secret> acquireToken(const core::Context& ctx, const deviceCode& code) const;

  clocking::Clock* clock() const { return clock_; }

 private:
  backup_account_server::BackupAccountServerPtr bas_;
  std::string scope_;
  clocking::Clock* clock_;
};

// ["private_cloud_compute", "private_cloud_storage"] when the panel's compute cluster is
// "active" or "warning" (exactly), ["private_cloud_storage"] otherwise. Error: "failed to get
// compute cluster info: <cause>".
core::Result<std::vector<std::string>> getClusterCapabilities(const core::Context& ctx,
                                                              const zarnvelt::Hub& hub);

// The lease a running flow renews on its row (code_flow.cpp).
class codeFlowLease;
// What ZVMS made for a flow (flow_record.h).
struct cloudRegistration;

// One registration's flow, run once by the control API's scheduler. It keeps the domain
// without the scheduler: a job never owns the scheduler that runs it.
class codeFlow final : public jobs::Job {
 public:
  codeFlow(Domain domain, std::shared_ptr<const ClientMetrics> metrics, auth a, deviceCode code,
           uuidx::UUID registration);

  // Runs the flow; on failure logs it (with the ZVMS registration id once ZVMS made one) and
  // marks the row failed and unhealthy, unless the row names what ZVMS made or is no longer
  // the flow's. Returns "code flow execution failed: <cause>".
  core::Error Execute(const core::Context& ctx) override;
  // "registration-code-job-<uuid>" (CodeJobName).
  std::string Name() const override;

 private:
  struct outcome;
  // `job` is the scheduler's context; `work` ends with it and also once the row is lost.
  core::Error execute(const core::Context& job, const core::Context& work, codeFlowLease& lease,
                      outcome& out);
  // Status failed and health unhealthy while the row is still in `from`, keeping `keep` (what
  // ZVMS made that could not be withdrawn) when given.
  core::Error onRegistrationFailed(const core::Context& ctx, const logic::RegistrationStatus& from,
                                   const cloudRegistration* keep);
  // Withdraws from ZVMS the registration it made for the flow (the row does not name it);
  // whether it is gone from there.
  bool withdraw(const core::Context& ctx, const outcome& out);

  Domain domain_;
  std::shared_ptr<const ClientMetrics> metrics_;
  auth auth_;
  deviceCode code_;
  uuidx::UUID registration_;
  // registration.client_timeout: each try of the flow's calls to ZVMS (registration_call.h).
  clocking::Duration client_timeout_;
  clocking::Duration lease_term_ = database::kRegistrationFlowLeaseTerm;
};

}  // namespace controller
