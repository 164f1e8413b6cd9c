#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"

#include <fmt/format.h>

#include "connector/internal/events/events.h"
#include "connector/internal/reconcile/new_registry.h"
#include "connector/internal/unit/ctrlapiunit/controller/register.h"
#include "connector/internal/unit/ctrlapiunit/controller/sso_setup.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/logcore/context.h"

namespace controller {

namespace {

const core::Error kPrimaryWithSecondaries =
    core::New("can't delete registration since it primary and have secondary registrations");

bool InCodeFlow(const logic::Registration& reg) {
  return reg.status == logic::RegistrationStatus::kPending ||
         reg.status == logic::RegistrationStatus::kConfiguring;
}

// A tenant of the registration whose row still exists: its project and groups are on the
// cluster (a deprovisioned tenant's row is deleted).
struct LeftTenant {
  std::string uuid;
  std::string project_id;
  std::string status;
};

class registrationController final : public RegistrationController {
 public:
  registrationController(Domain domain, reconcile::Factories factories, Bootstrap bootstrap)
      : domain_(std::move(domain)),
        factories_(std::move(factories)),
        bootstrap_(bootstrap ? std::move(bootstrap) : NewBootstrap(domain_)),
        registry_(reconcile::NewRegistry(ReconcileDeps(domain_), factories_)) {}

  core::Error Delete(const core::Context& ctx, const uuidx::UUID& id, bool force) override {
    const logcore::Logger log = logcore::FromContext(ctx);
    auto reg = domain_.registrations->Get(ctx, id);
    if (!reg.ok()) return reg.error();

    // A deletion begun earlier (its row unregistered) passed its checks then: it is finished.
    const bool begun = reg->status == logic::RegistrationStatus::kUnregistered;
    if (!begun) {
      // The store's own refusal, checked before ZVMS is told anything: a primary that cannot go
      // must stay registered there too.
      if (reg->type == logic::RegistrationType::kPrimary) {
        auto all = domain_.registrations->List(ctx);
        if (!all.ok()) return all.error();
        for (const auto& other : *all) {
          if (other.uuid != reg->uuid && other.type == logic::RegistrationType::kSecondary) {
            return kPrimaryWithSecondaries;
          }
        }
      }
      if (InCodeFlow(*reg)) {
        if (core::Error err = endCodeFlow(ctx, id)) return err;
      }
    }

    // The tenants are checked, and the row marked unregistered, in one short transaction that
    // locks the row and its tenants' rows: a tenant row being written waits for it and is seen,
    // one written after it is refused, and a refusal comes before ZVMS hears of the deletion.
    // The row as locked is the one withdrawn: what a code flow recorded before it ended is in
    // it. The withdrawal runs after the commit, with nothing held.
    std::vector<LeftTenant> left;
    logic::Registration locked;
    client::ZarnVeltServicePtr zv;
    auto step = domain_.registrations->BeginDeletion(
        ctx, id,
        [&](const logic::Registration& row, const std::vector<database::Tenant>& tenants)
            -> core::Result<logic::Registrations::DeletionStep> {
          locked = row;
          left = leftTenants(tenants);
          if (!force && row.status != logic::RegistrationStatus::kUnregistered) {
            if (core::Error refused = refuseTenants(id, left)) return refused;
          }
          if (!row.rmx_registration_uuid) return logic::Registrations::DeletionStep::kRemove;
          auto made = factories_.zarnvelt_service(row);
          if (!made.ok()) {
            core::Error failed = core::Wrap(made.error(), "failed to create zarnvelt service");
            if (!force) return failed;
            warnForced(log, id, failed);
            return logic::Registrations::DeletionStep::kRemove;
          }
          zv = *made;
          return logic::Registrations::DeletionStep::kWithdraw;
        });
    if (!step.ok()) return step.error();
    if (*step == logic::Registrations::DeletionStep::kRemove) {
      deleted(ctx, id, left);
      return {};
    }

    // The registration's agent unit stops before ZVMS withdraws it.
    publishChanged(ctx, id);
    // Neither the client leaving nor a stop cuts the withdrawal: it runs on the cleanup context,
    // which outlives a stop by its grace; ZVMS's own time-out bounds it. Whatever cuts it
    // anyway leaves the row unregistered, for a later DELETE or the next start to finish.
    return finishDeletion(cleanupctx::Get(ctx), locked, *zv, force);
  }

  core::Error FinishDeletions(const core::Context& ctx) override {
    const logcore::Logger log = logcore::FromContext(ctx);
    auto regs =
        domain_.registrations->ListByStatus(ctx, {logic::RegistrationStatus::kUnregistered});
    if (!regs.ok()) {
      if (ctx.Err()) return {};  // a stop: the next start looks again
      return core::Wrap(regs.error(), "failed to list deletions under way");
    }
    for (const auto& reg : *regs) {
      if (ctx.Err()) break;
      log.Info("finishing the deletion of a registration",
               {logcore::Str("registration_id", reg.uuid.String())});
      core::Error err;
      if (!reg.rmx_registration_uuid) {
        err = finishRemoval(ctx, reg.uuid);
      } else if (auto zv = factories_.zarnvelt_service(reg); !zv.ok()) {
        err = core::Wrap(zv.error(), "failed to create zarnvelt service");
      } else {
        err = finishDeletion(cleanupctx::Get(ctx), reg, **zv, /*force=*/false);
      }
      if (err) {
        log.Warn("failed to finish the deletion of a registration; it stays unregistered",
                 {logcore::Str("registration_id", reg.uuid.String()), logcore::Err(err)});
      }
    }
    return {};
  }

  core::Result<logic::Registration> Get(const core::Context& ctx, const uuidx::UUID& id) override {
    return domain_.registrations->Get(ctx, id);
  }

  core::Result<std::vector<logic::Registration>> List(const core::Context& ctx) override {
    return domain_.registrations->ListWithoutSecrets(ctx);
  }

  core::Result<std::vector<logic::Registration>> ListByStatus(
      const core::Context& ctx, const logic::RegistrationStatus& status) override {
    return domain_.registrations->ListByStatusWithoutSecrets(ctx, {status});
  }

  std::shared_ptr<const reconcile::Registry> Reconcilers() const override { return registry_; }

  core::Result<RedeployVAResult> RedeployVA(const core::Context& ctx,
                                            const uuidx::UUID& registration_id,
                                            const std::string& tenant_uuid) override {
    auto reg = domain_.registrations->Get(ctx, registration_id);
    if (!reg.ok()) {
      return core::Wrap(reg.error(), fmt::format("get registration {}", registration_id.String()));
    }
    if (reg->status == logic::RegistrationStatus::kUnregistered) {
      return logic::BeingDeleted(registration_id);
    }
    if (!reg->rmx_registration_uuid) {
      return core::New(
          fmt::format("registration {} has no infrastructure UUID yet", registration_id.String()));
    }
    // A failed row may keep what its flow could not withdraw, for its deletion alone.
    if (reg->status == logic::RegistrationStatus::kFailed) {
      return core::New(fmt::format("registration {} has failed", registration_id.String()));
    }
    auto zv = factories_.zarnvelt_service(*reg);
    if (!zv.ok()) return core::Wrap(zv.error(), "create zarn velt service client");
    // One key for this request's tries: a repeat after a lost answer starts no second redeploy.
    auto res = (*zv)->RedeployVA(ctx, *reg->rmx_registration_uuid, tenant_uuid,
                                 uuidx::UUID::NewV4().String());
    if (!res.ok()) return core::Wrap(res.error(), "redeploy VA via zv-ms");
    RedeployVAResult out;
    out.task_uuid = res->last_task_uuid.value_or("");
    return out;
  }

  core::Result<RegistrationResult> Register(const core::Context& ctx,
                                            const logic::RegistrationParams& params) override {
    return controller::Register(ctx, domain_, bootstrap_, starts_, params);
  }

  core::Error UpdateSelfServicePanelURL(const core::Context& ctx, const uuidx::UUID& id,
                                        const std::string& url) override {
    // Looked at before the setup's first step bootstraps the cluster: an unknown registration,
    // or one not registered yet, changes nothing there (the setup checks the row again).
    auto reg = domain_.registrations->Get(ctx, id);
    if (!reg.ok()) return reg.error();
    if (core::Error err = CheckSetupStatus(*reg)) return err;
    return controller::UpdateSelfServicePanelURL(ctx, domain_, factories_, bootstrap_, id, url);
  }

 private:
  // Ends the registration's code flow and waits for it to return: a flow cancelled inside its
  // registration call runs that call to its answer (or the end of its tries) and records what
  // ZVMS made in the row first, and the deletion withdraws it. The start of a pending row, when it
  // is still under way in this process, ends first: its flow is scheduled by then. Done before the
  // row is locked, which the flow's own writes would wait for.
  core::Error endCodeFlow(const core::Context& ctx, const uuidx::UUID& id) {
    logcore::FromContext(ctx).Info("waiting for the registration's code flow to end",
                                   {logcore::Str("registration_id", id.String())});
    if (core::Error err = starts_.WaitNone(ctx)) {
      return core::Wrap(err, "failed to wait for the registration's start");
    }
    if (core::Error err = domain_.scheduler->Cancel(CodeJobName(id))) {
      return core::Wrap(err, "failed to cancel registration job");
    }
    if (core::Error err = domain_.scheduler->Wait(ctx, CodeJobName(id))) {
      return core::Wrap(err, "failed to wait for registration job");
    }
    return {};
  }

  static core::Error refuseTenants(const uuidx::UUID& id, const std::vector<LeftTenant>& left) {
    if (left.empty()) return {};
    return core::New(
        fmt::format("registration {} still has {} tenant(s) on the cluster; deprovision them "
                    "first or delete with force",
                    id.String(), left.size()));
  }

  // Withdraws the registration from ZVMS, then removes its row. A registration that ZVMS no
  // longer has is withdrawn already. A failed withdrawal keeps the row unregistered, unless
  // forced; a withdrawal that ZVMS carried out is never undone here.
  core::Error finishDeletion(const core::Context& ctx, const logic::Registration& reg,
                             const client::ZarnVeltService& zv, bool force) {
    const logcore::Logger log = logcore::FromContext(ctx);
    core::Error err = zv.UnRegisterCluster(ctx, *reg.rmx_registration_uuid);
    if (err && httperr::IsNotFound(err)) {
      log.Info("cluster registration already gone on RMX",
               {logcore::Str("registration_id", reg.uuid.String()),
                logcore::Str("infra_uuid", reg.rmx_registration_uuid->String())});
      err = {};
    }
    if (err) {
      err = core::Wrap(err, "failed to unregister cluster");
      if (!force) {
        log.Warn(
            "registration withdrawal failed; the registration stays unregistered until a "
            "later deletion or the next start finishes it",
            {logcore::Str("registration_id", reg.uuid.String()), logcore::Err(err)});
        return err;
      }
      warnForced(log, reg.uuid, err);
    }
    return finishRemoval(ctx, reg.uuid);
  }

  // Removes the unregistered row; another deletion that removed it first finished it too.
  core::Error finishRemoval(const core::Context& ctx, const uuidx::UUID& id) {
    auto tenants = domain_.registrations->FinishDeletion(ctx, id);
    if (!tenants.ok()) {
      if (core::Is(tenants.error(), logic::kRegistrationNotFound)) return {};
      return tenants.error();
    }
    deleted(ctx, id, leftTenants(*tenants));
    return {};
  }

  // The row is gone: every tenant that went with it is logged, and registration-changed
  // published.
  void deleted(const core::Context& ctx, const uuidx::UUID& id,
               const std::vector<LeftTenant>& left) {
    for (const auto& t : left) {
      logcore::FromContext(ctx).Warn(
          "force deleting registration leaves tenant on the cluster",
          {logcore::Str("registration_id", id.String()), logcore::Str("tenant_id", t.uuid),
           logcore::Str("project_id", t.project_id), logcore::Str("status", t.status)});
    }
    publishChanged(ctx, id);
  }

  // A subscriber's failure cannot undo what changed: it is logged, not returned.
  void publishChanged(const core::Context& ctx, const uuidx::UUID& id) {
    if (core::Error err = domain_.event_bus->Publish(ctx, events::EventRegistrationChanged())) {
      logcore::FromContext(ctx).Error(
          "failed to publish cluster unregistration event",
          {logcore::Str("registration_id", id.String()), logcore::Err(err)});
    }
  }

  static void warnForced(const logcore::Logger& log, const uuidx::UUID& id,
                         const core::Error& err) {
    log.Warn("failed to unregister cluster on RMX, force deleting registration from local DB",
             {logcore::Str("registration_id", id.String()), logcore::Err(err)});
  }

  static std::vector<LeftTenant> leftTenants(const std::vector<database::Tenant>& tenants) {
    std::vector<LeftTenant> left;
    for (const auto& t : tenants) {
      left.push_back({t.uuid.String(), t.kpx_project_id.value_or(""), t.status.str()});
    }
    return left;
  }

  Domain domain_;
  reconcile::Factories factories_;
  Bootstrap bootstrap_;
  std::shared_ptr<const reconcile::Registry> registry_;
  Starts starts_;
};

}  // namespace

std::string CodeJobName(const uuidx::UUID& registration) {
  return "registration-code-job-" + registration.String();
}

reconcile::Deps ReconcileDeps(const Domain& domain) {
  reconcile::Deps deps;
  deps.config_store = domain.config_store;
  deps.zv_hub = domain.zv_hub;
  deps.db = domain.db;
  deps.registrations = domain.registrations;
  deps.event_bus = domain.event_bus;
  return deps;
}

std::shared_ptr<RegistrationController> NewRegistrationController(Domain domain,
                                                                  reconcile::Factories factories,
                                                                  Bootstrap bootstrap) {
  return std::make_shared<registrationController>(std::move(domain), std::move(factories),
                                                  std::move(bootstrap));
}

}  // namespace controller
