#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "connector/internal/config/config.h"
#include "connector/internal/database/config_row_lock.h"
#include "connector/internal/database/sentinels.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap_roles.h"
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap_storage.h"
#include "connector/internal/unit/ctrlapiunit/controller/footprint_locks.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace controller {

namespace {

constexpr char kZarnVeltDomainDescription[] = "Domain for Zarn Velt";
constexpr char kZarnVeltDomainRole[] = "admin";
constexpr char kDomainAdminGroupName[] = "domain-admin";
constexpr char kVAProjectDescription[] = "Project for Zarn Velt VA Appliances";
constexpr const char* kVAProjectRoles[] = {"admin", "guest_exec"};

// One bootstrap: the working configuration and the steps that fill it.
class bootstrapper {
 public:
  explicit bootstrapper(const Domain& domain) : domain_(domain) {}

  core::Error ensureZarnVeltDomainWithProjects(const core::Context& ctx) {
    const logcore::Logger log = logcore::FromContext(ctx);
    if (core::Error err = readConfiguration(ctx)) return err;

    log.Info("Ensuring zarn velt domain is exist");
    if (core::Error err = ensureDomain(ctx)) {
      return core::Wrap(err, "failed to ensure zarn velt domain");
    }

    log.Info("Ensuring zarn velt domain admin group exists");
    if (core::Error err = ensureDomainAdminGroup(ctx)) {
      return core::Wrap(err, "failed to ensure zarn velt domain admin group");
    }
    database::ZarnVeltConfigColumns domain_columns;
    domain_columns.domain_id = cfg_.domain_id;
    domain_columns.domain_name = cfg_.domain_name;
    domain_columns.domain_admin_group_id = cfg_.domain_admin_group_id;
    if (core::Error err = save(ctx, domain_columns)) {
      return core::Wrap(err, "failed to save configuration after group creation");
    }

    log.Info("Ensuring project for va appliances is exist");
    if (core::Error err = ensureVAProject(ctx)) {
      return core::Wrap(err, "failed to ensure zarn velt VA project");
    }
    database::ZarnVeltConfigColumns project_columns;
    project_columns.va_project_id = cfg_.va_project_id;
    project_columns.va_project_name = cfg_.va_project_name;
    if (core::Error err = save(ctx, project_columns)) return err;

    const webcp::API& panel = domain_.zv_hub->WebCP();
    auto compute = panel.Compute().Cluster().Get(ctx);
    if (!compute.ok()) return core::Wrap(compute.error(), "failed to check compute status");
    if (ComputeAdvertised(compute->data.status)) {
      auto policy_id = ensureDefaultStoragePolicy(ctx);
      if (!policy_id.ok()) {
        return core::Wrap(policy_id.error(), "failed to ensure zarn velt default storage policy");
      }
      if (core::Error err = ensureStoragePolicies(ctx, panel, registration(), *policy_id,
                                                  cfg_.domain_id, cfg_.va_project_id)) {
        return core::Wrap(err, "failed to ensure storage policies propagation");
      }
    } else {
      log.Info("Compute is not active, skipping storage policy setup");
    }

    if (core::Error err = ensureS3Enabled(ctx, panel, cfg_.domain_id)) {
      return core::Wrap(err, "failed to ensure S3 enabled for domain");
    }
    return {};
  }

 private:
  const config::RegistrationConfig& registration() const {
    return domain_.env->Config().registration;
  }

  // The row as it is; none yet, or one without a domain (a storage policy stored before the
  // first registration makes such a row): a new configuration named by the settings.
  core::Error readConfiguration(const core::Context& ctx) {
    core::Error err = domain_.db->WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
      auto got = domain_.config_store->Get(c, ex);
      if (!got.ok()) return got.error();
      cfg_ = std::move(*got);
      return core::Error();
    });
    if (err && core::Is(err, database::kConfigurationNotFound)) {
      logcore::FromContext(ctx).Info(
          "Zarn velt configuration does not exist, attempting to create domain and projects");
      cfg_ = database::ZarnVeltConfiguration();
      err = {};
    }
    if (err) return core::Wrap(err, "failed to get zarn velt configuration");
    // A stored row without a domain name takes the configured one: the domain is looked up by
    // its name, and a listing without a name would find every domain of the cluster.
    if (cfg_.domain_name.empty()) cfg_.domain_name = registration().domain_name;
    return {};
  }

  // Writes the columns under the row's lock, in one transaction.
  core::Error save(const core::Context& ctx, const database::ZarnVeltConfigColumns& cols) {
    auto held = database::LockConfigRow(ctx);
    if (!held.ok()) return held.error();
    return domain_.db->WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
      return domain_.config_store->UpsertColumns(c, ex, cols);
    });
  }

  // The connector's domain must be one of its own: the cluster user gets admin inherited over
  // every project of it (config::ReservedDomain). Checked before any role is given.
  core::Error refuseReservedDomain(std::string_view id, std::string_view name) const {
    const std::string_view reserved =
        config::ReservedDomain(domain_.env->Config().zarn_velt_cluster, id, name);
    if (reserved.empty()) return {};
    return core::New(fmt::format(
        "domain {} is {}: the connector needs a domain of its own (registration.domain_name)",
        strx::Quote(name.empty() ? id : name), reserved));
  }

  core::Error ensureDomain(const core::Context& ctx) {
    if (core::Error err = refuseReservedDomain(cfg_.domain_id, cfg_.domain_name)) return err;
    const sdi::IdentityService ks = domain_.zv_hub->Openstack()->Keystone();
    std::optional<sdi::Domain> found;
    if (!cfg_.domain_id.empty()) {
      auto got = ks.Domains().Get(ctx, cfg_.domain_id);
      if (got.ok()) {
        found = std::move(*got);
      } else if (!kpx::IsNotFound(got.error())) {
        return core::Wrap(got.error(), "failed to get domain from keystone");
      }
    } else {
      auto listed = findDomainByName(ctx, ks);
      if (!listed.ok()) return listed.error();
      found = std::move(*listed);
    }
    if (!found) {
      auto created = createDomain(ctx, ks);
      if (!created.ok()) return created.error();
      found = std::move(*created);
    } else if (core::Error err = refuseReservedDomain(found->id, found->name)) {
      return err;
    } else if (core::Error err = assignCurrentUserDomainRole(ctx, *domain_.zv_hub->Openstack(),
                                                             found->id, kZarnVeltDomainRole)) {
      return err;
    }
    cfg_.domain_id = found->id;
    cfg_.domain_name = found->name;
    return {};
  }

  // The domain of the working name; none when the cluster has none of that name.
  core::Result<std::optional<sdi::Domain>> findDomainByName(const core::Context& ctx,
                                                            const sdi::IdentityService& ks) {
    if (cfg_.domain_name.empty()) {
      return core::New("registration.domain_name is required to find the zarn velt domain");
    }
    auto listed = ks.Domains().List(ctx, {.name = cfg_.domain_name});
    if (!listed.ok()) return core::Wrap(listed.error(), "failed to list domains from keystone");
    std::vector<sdi::Domain> named;
    for (auto& d : *listed) {
      if (d.name == cfg_.domain_name) named.push_back(std::move(d));
    }
    if (named.size() > 1) {
      return core::New(fmt::format("multiple domains with name {} found in keystone",
                                   strx::Quote(cfg_.domain_name)));
    }
    if (named.empty()) return std::optional<sdi::Domain>();
    return std::optional<sdi::Domain>(std::move(named.front()));
  }

  // A new domain, and the cluster user's role on it. When the role cannot be given, the domain
  // stays: the identity service refuses to delete an enabled domain, and the next bootstrap
  // finds it by its name and gives the role then.
  core::Result<sdi::Domain> createDomain(const core::Context& ctx, const sdi::IdentityService& ks) {
    if (cfg_.domain_name.empty()) {
      return core::New("registration.domain_name is required to create the zarn velt domain");
    }
    auto created = ks.Domains().Create(
        ctx,
        {.name = cfg_.domain_name, .description = kZarnVeltDomainDescription, .enabled = true});
    if (!created.ok()) {
      if (!kpx::IsConflict(created.error())) {
        return core::Wrap(created.error(), "failed to create domain in keystone");
      }
      // Made meanwhile by another caller (or by a creation whose answer was lost): adopt it.
      auto listed = findDomainByName(ctx, ks);
      if (!listed.ok()) return listed.error();
      if (!listed->has_value()) {
        return core::Wrap(created.error(), "failed to create domain in keystone");
      }
      created = std::move(**listed);
      if (core::Error err = refuseReservedDomain(created->id, created->name)) return err;
    }
    if (core::Error err = assignCurrentUserDomainRole(ctx, *domain_.zv_hub->Openstack(),
                                                      created->id, kZarnVeltDomainRole)) {
      return err;
    }
    return created;
  }

  // With a token of the connector's domain: the identity service narrows the group listings
  // of a domain-scoped token to that token's domain, so a token of the cluster user's own
  // domain would never find a group made before (a run that failed later, a lost row).
  core::Error ensureDomainAdminGroup(const core::Context& ctx) {
    sdi::Scope scope;
    scope.domain_id = cfg_.domain_id;
    return openstack::WithScoped(
        ctx, *domain_.zv_hub->Openstack(), scope,
        [&](const core::Context& c, const std::shared_ptr<openstack::Hub>& hub) -> core::Error {
          if (!cfg_.domain_admin_group_id.empty()) {
            // A group in place with its roles needs no change at all.
            auto in_place =
                kpx::DomainAdminGroupInPlace(c, *hub, cfg_.domain_id, cfg_.domain_admin_group_id);
            if (!in_place.ok()) return in_place.error();
            if (*in_place) return {};
          }
          auto group = kpx::EnsureDomainAdminGroup(c, *hub, cfg_.domain_id, kDomainAdminGroupName,
                                                   cfg_.domain_admin_group_id);
          if (!group.ok()) return group.error();
          cfg_.domain_admin_group_id = group->id;
          return {};
        });
  }

  core::Error ensureVAProject(const core::Context& ctx) {
    sdi::Scope scope;
    scope.domain_id = cfg_.domain_id;
    return openstack::WithScoped(
        ctx, *domain_.zv_hub->Openstack(), scope,
        [&](const core::Context& c, const std::shared_ptr<openstack::Hub>& scoped) {
          return ensureVAProjectIn(c, *scoped);
        });
  }

  core::Error ensureVAProjectIn(const core::Context& ctx, const openstack::Hub& hub) {
    const sdi::IdentityService ks = hub.Keystone();
    const std::string& name = registration().va_project_name;
    std::optional<sdi::Project> found;
    if (!cfg_.va_project_id.empty()) {
      auto got = ks.Projects().Get(ctx, cfg_.va_project_id);
      if (got.ok()) {
        found = std::move(*got);
      } else if (!kpx::IsNotFound(got.error())) {
        return core::Wrap(got.error(), "failed to get project from keystone");
      }
    } else {
      // Never a listing without a name: it would find every project of the domain.
      if (name.empty()) {
        return core::New("registration.va_project_name is required to find the VA project");
      }
      auto listed = ks.Projects().List(ctx, {.domain_id = cfg_.domain_id, .name = name});
      if (!listed.ok()) return core::Wrap(listed.error(), "failed to list projects from keystone");
      std::vector<sdi::Project> named;
      for (auto& p : *listed) {
        if (p.name == name && p.domain_id == cfg_.domain_id) named.push_back(std::move(p));
      }
      if (named.size() > 1) {
        return core::New(
            fmt::format("multiple projects with name {} found in keystone", strx::Quote(name)));
      }
      if (!named.empty()) found = std::move(named.front());
    }
    if (found) {
      if (core::Error err = assignVAProjectRoles(ctx, hub, found->id)) return err;
    } else {
      auto created = createVAProject(ctx, hub, name);
      if (!created.ok()) return created.error();
      found = std::move(*created);
    }
    cfg_.va_project_id = found->id;
    cfg_.va_project_name = found->name;
    return {};
  }

  static core::Error assignVAProjectRoles(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id) {
    for (const char* role : kVAProjectRoles) {
      if (core::Error err = assignCurrentUserProjectRole(ctx, hub, project_id, role)) return err;
    }
    return {};
  }

  // A new project with the cluster user's roles; a project this call made whose roles could
  // not be given is deleted again (under the cleanup context: the caller's may have ended).
  core::Result<sdi::Project> createVAProject(const core::Context& ctx, const openstack::Hub& hub,
                                             const std::string& name) {
    const sdi::IdentityService ks = hub.Keystone();
    auto created = ks.Projects().Create(ctx, {.name = name,
                                              .domain_id = cfg_.domain_id,
                                              .enabled = true,
                                              .description = kVAProjectDescription});
    if (!created.ok()) return core::Wrap(created.error(), "failed to create project in keystone");
    core::Error err = assignVAProjectRoles(ctx, hub, created->id);
    if (!err) return created;
    if (core::Error del = ks.Projects().Delete(cleanupctx::Get(ctx), created->id)) {
      return core::Join({err, core::Wrap(del, "failed to delete project after failed creation")});
    }
    return err;
  }

  // The stored policy id as the row holds it now, or the panel's policy of the configured name
  // (created when missing), written to the row at once. The row's lock is held throughout, so
  // that a policy stored by the configuration route meanwhile is neither missed nor replaced.
  core::Result<std::string> ensureDefaultStoragePolicy(const core::Context& ctx) {
    auto held = database::LockConfigRow(ctx);
    if (!held.ok()) return held.error();
    std::string stored;
    core::Error err = domain_.db->WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
      auto id = domain_.config_store->GetDefaultStoragePolicyID(c, ex);
      if (!id.ok()) return id.error();
      stored = std::move(*id);
      return core::Error();
    });
    if (err && !core::Is(err, database::kConfigurationNotFound)) {
      return core::Wrap(err, "failed to read the stored storage policy");
    }
    auto choice =
        ensureZarnVeltDefaultStoragePolicy(ctx, domain_.zv_hub->WebCP(), registration(), stored);
    if (!choice.ok()) return choice.error();
    cfg_.default_storage_policy_id = choice->id;
    if (!choice->found_or_created) return choice->id;
    cfg_.default_storage_policy_name = choice->name;
    database::ZarnVeltConfigColumns cols;
    cols.default_storage_policy_id = choice->id;
    cols.default_storage_policy_name = choice->name;
    err = domain_.db->WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
      return domain_.config_store->UpsertColumns(c, ex, cols);
    });
    if (err) return core::Wrap(err, "failed to save default storage policy");
    return choice->id;
  }

  const Domain& domain_;
  database::ZarnVeltConfiguration cfg_;
};

}  // namespace

Bootstrap NewBootstrap(Domain domain) {
  return [domain = std::move(domain)](const core::Context& ctx) -> core::Error {
    // One bootstrap at a time in the process: two registrations, or a registration and a
    // single sign-on setup, would otherwise both find no domain and make two.
    auto held = LockBootstrap(ctx);
    if (!held.ok()) return held.error();
    bootstrapper b(domain);
    return b.ensureZarnVeltDomainWithProjects(ctx);
  };
}

}  // namespace controller
