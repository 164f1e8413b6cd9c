/*
 * Project operations through the shared runners; create, get and list return Project records
 * carrying this facade, and delete returns only the error. Create accepts 201 or 202. After an
 * uncertain failure it looks the project up by domain and name instead of posting a second time.
 */
#include "connector/internal/openstack/sdi/identity_projects.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<Project> IdentityServiceProjects::Create(
    const core::Context& ctx, const keystone::ProjectCreateOpts& opts) const {
  // Local checks come first: an empty name fails here and nothing is sent.
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  // A project's name is unique within its domain: the one found by it after an uncertain
  // attempt is the one that attempt made.
  return RunFindableRecordCreate<Project>(
      *this, ctx, "projects.create", Call::WithBody("POST", {"projects"}, *body, {201, 202}),
      "project",
      ListCall({"projects"},
               keystone::ProjectListOpts{.domain_id = opts.domain_id, .name = opts.name}.ToQuery()),
      Paging{"projects", PageStyle::kLinksNext, ""}, [&opts](const keystone::Project& p) {
        // Match rule for the look-up: the name must be equal, and the domain too, but only when
        // the create named one. For example, creating "tenant" with no domain takes any project
        // named "tenant" that the list returns.
        return p.name == opts.name && (opts.domain_id.empty() || p.domain_id == opts.domain_id);
      });
}

core::Result<Project> IdentityServiceProjects::Get(const core::Context& ctx,
                                                   const std::string& id) const {
  return RunRecordOperation<Project>(*this, ctx, "projects.get", Call::Get({"projects", id}),
                                     "project");
}

core::Result<std::vector<Project>> IdentityServiceProjects::List(
    const core::Context& ctx, const keystone::ProjectListOpts& opts) const {
  return RunRecordListOperation<Project>(*this, ctx, "projects.list",
                                         ListCall({"projects"}, opts.ToQuery()), "projects");
}

core::Error IdentityServiceProjects::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "projects.delete", Call::Delete({"projects", id}));
}

}  // namespace sdi
