#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"

#include <fmt/format.h>

#include "connector/internal/events/events.h"
#include "connector/internal/reconcile/new_registry.h"
#include "connector/internal/unit/ctrlapiunit/controller/register.h"
#include "connector/internal/unit/ctrlapiunit/controller/sso_setup.h"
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

    // The tenants are checked and ZVMS is told in the transaction that removes the row, with
    // the row and its tenants' rows locked until it ends: a tenant row written meanwhile (by
    // this or another daemon) waits, then finds no registration, and a refusal comes before
    // ZVMS hears of the deletion. The row as locked is the one withdrawn: what a code flow
    // recorded before it ended is in it.
    std::vector<LeftTenant> left;
    core::Error err = domain_.registrations->DeleteChecked(
        ctx, id,
        [&](const logic::Registration& locked,
            const std::vector<database::Tenant>& tenants) -> core::Error {
          left.clear();
          for (const auto& t : tenants) {
            left.push_back({t.uuid.String(), t.kpx_project_id.value_or(""), t.status.str()});
          }
          if (!force) {
            if (core::Error refused = refuseTenants(id, left)) return refused;
          }
          if (core::Error failed = unregisterCluster(ctx, locked)) {
            if (!force) return failed;
            log.Warn(
                "failed to unregister cluster on RMX, force deleting registration from local DB",
                {logcore::Str("registration_id", id.String()), logcore::Err(failed)});
          }
          return {};
        });
    if (err) return err;
    for (const auto& t : left) {
      log.Warn("force deleting registration leaves tenant on the cluster",
               {logcore::Str("registration_id", id.String()), logcore::Str("tenant_id", t.uuid),
                logcore::Str("project_id", t.project_id), logcore::Str("status", t.status)});
    }

    // The row is gone: a subscriber's failure cannot undo that, so it is logged, not returned.
    if (core::Error err = domain_.event_bus->Publish(ctx, events::EventRegistrationChanged())) {
      log.Error("failed to publish cluster unregistration event",
                {logcore::Str("registration_id", id.String()), logcore::Err(err)});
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
    if (!reg->rmx_registration_uuid) {
      return core::New(
          fmt::format("registration {} has no infrastructure UUID yet", registration_id.String()));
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
  // Ends the registration's code flow and waits for it to return: a flow cancelled just after
  // it registered the cluster with ZVMS has recorded that registration in the row by then, and
  // the deletion withdraws it. The start of a pending row, when it is still under way in this
  // process, ends first: its flow is scheduled by then. Done before the row is locked, which
  // the flow's own writes would wait for.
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

  // Withdraws the registration from ZVMS when ZVMS knows it (it has a cloud registration id),
  // whatever its status: a row that holds the credentials of a registration the cloud still
  // has must not leave it behind there. Without credentials it cannot be withdrawn: an error.
  // A registration that ZVMS no longer has is withdrawn already.
  core::Error unregisterCluster(const core::Context& ctx, const logic::Registration& reg) {
    if (!reg.rmx_registration_uuid) return {};
    auto zv = factories_.zarnvelt_service(reg);
    if (!zv.ok()) return core::Wrap(zv.error(), "failed to create zarnvelt service");
    core::Error err = (*zv)->UnRegisterCluster(ctx, *reg.rmx_registration_uuid);
    if (err && httperr::IsNotFound(err)) {
      logcore::FromContext(ctx).Info(
          "cluster registration already gone on RMX",
          {logcore::Str("registration_id", reg.uuid.String()),
           logcore::Str("infra_uuid", reg.rmx_registration_uuid->String())});
      return {};
    }
    if (err) return core::Wrap(err, "failed to unregister cluster");
    return {};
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
