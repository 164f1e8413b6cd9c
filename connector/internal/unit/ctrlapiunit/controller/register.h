// Register: the start of a registration with the cloud. The cluster is bootstrapped first (on
// every call, before anything is checked or stored), then the registration row is created in
// status pending, the identity provider of its datacenter hands out a device code, and the
// code flow (code_flow.h) is scheduled under "registration-code-job-<uuid>". The answer holds
// the codes and the consent URL at once; the flow goes on in the background. A failure after
// the row was made removes the row again, on the cleanup context: the request's own may have
// ended (the client gave up during the device authorization).
#pragma once

#include <memory>
#include <mutex>

#include "connector/internal/logic/registration.h"
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"
#include "connector/internal/unit/ctrlapiunit/controller/controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/syncx/event.h"

namespace controller {

// The registrations that Register is starting in this process, each from just before its row
// is created until Register returns. A deletion of a pending row waits for them: the start
// would otherwise answer with the id of a row the deletion removed, and leave its flow
// running for no row.
class Starts {
 public:
  class [[nodiscard]] Held {
   public:
    explicit Held(Starts* owner) : owner_(owner) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { owner_->end(); }

   private:
    Starts* owner_;
  };

  Held Begin();
  // Waits until no start is under way; the context's error when it ends first.
  core::Error WaitNone(const core::Context& ctx) const;

 private:
  void end();

  mutable std::mutex mu_;
  int running_ = 0;
  std::shared_ptr<syncx::Event> idle_;  // set when running_ drops back to 0
};

// Errors: "failed to ensure zarn velt domain with projects: ", "failed to parse datacenter
// URL: ", "failed to create registration: ", "failed to acquire device code: ", "failed to
// schedule registration: ", each with its cause; when the row cannot be removed after one of
// the last two, "failed to delete registration after creation failure: <deletion error>,
// original error: <error>" (both found by core::Is).
// The row's creation refuses with logic::kRegistrationInCodeFlow or kDatacenterRegistered
// (kDatacenterBeingDeleted when the datacenter's row is unregistered), wrapped as above; a row
// in a code flow whose lease has ended (nothing renews it) does not refuse: it is failed, and
// the row is made. `starts` counts the start from before the row is created.
core::Result<RegistrationResult> Register(const core::Context& ctx, const Domain& domain,
                                          const Bootstrap& bootstrap, Starts& starts,
                                          const logic::RegistrationParams& params);

}  // namespace controller
