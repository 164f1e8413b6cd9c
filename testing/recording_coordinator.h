// A stand-in for the provisioning coordinator that records every call and answers with a
// scripted error (none by default); a call can also be made to wait for its context's end.
//
//   auto c = std::make_shared<tmtest::RecordingCoordinator>();
//   c->SetError(core::New("boom"));
//   ... run a handler ...
//   EXPECT_EQ(c->Calls().at(0).operation, "DisableTenant");
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/provisioning/coordinator.h"

namespace tmtest {

class RecordingCoordinator final : public provisioning::Coordinator {
 public:
  struct Call {
    std::string operation;  // "ProvisionTenant", ...
    uuidx::UUID tenant;
    std::optional<provisioning::TenantProvisionArgs> provision;
    std::optional<provisioning::UpdateQuotasArgs> quotas;
    std::optional<provisioning::RedeployVAArgs> redeploy;
  };

  // What every following call returns.
  void SetError(core::Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  // Every following call waits until its context ends, then returns its context's error
  // wrapped as the coordinator would.
  void BlockUntilCanceled() {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` calls have been made; false after `timeout`.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

  core::Error DeprovisionTenant(const core::Context& ctx, const uuidx::UUID& tenant) override {
    return Record(ctx, {"DeprovisionTenant", tenant, {}, {}, {}});
  }
  core::Error DisableTenant(const core::Context& ctx, const uuidx::UUID& tenant) override {
    return Record(ctx, {"DisableTenant", tenant, {}, {}, {}});
  }
  core::Error EnableTenant(const core::Context& ctx, const uuidx::UUID& tenant) override {
    return Record(ctx, {"EnableTenant", tenant, {}, {}, {}});
  }
  core::Error HardDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) override {
    return Record(ctx, {"HardDeleteTenant", tenant, {}, {}, {}});
  }
  core::Error ProvisionTenant(const core::Context& ctx,
                              const provisioning::TenantProvisionArgs& args) override {
    return Record(ctx, {"ProvisionTenant", args.tenant.uuid, args, {}, {}});
  }
  core::Error RecoverTenant(const core::Context& ctx, const uuidx::UUID& tenant) override {
    return Record(ctx, {"RecoverTenant", tenant, {}, {}, {}});
  }
  core::Error RedeployVA(const core::Context& ctx,
                         const provisioning::RedeployVAArgs& args) override {
    return Record(ctx, {"RedeployVA", args.tenant_uuid, {}, {}, args});
  }
  core::Error SoftDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) override {
    return Record(ctx, {"SoftDeleteTenant", tenant, {}, {}, {}});
  }
  core::Error UpdateTenantQuotas(const core::Context& ctx, const uuidx::UUID& tenant,
                                 const provisioning::UpdateQuotasArgs& args) override {
    return Record(ctx, {"UpdateTenantQuotas", tenant, {}, args, {}});
  }

 private:
  core::Error Record(const core::Context& ctx, Call call) {
    bool block;
    core::Error err;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
      block = block_;
      err = err_;
    }
    cv_.notify_all();
    if (!block) return err;
    ctx.Done().Wait();
    return core::Wrap(ctx.Err(), "failed to wait for the tenant's lock");
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  core::Error err_;
  bool block_ = false;
};

}  // namespace tmtest
