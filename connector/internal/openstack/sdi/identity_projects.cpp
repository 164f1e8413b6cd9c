#include "connector/internal/openstack/sdi/identity_projects.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<Project> IdentityServiceProjects::Create(
    const core::Context& ctx, const keystone::ProjectCreateOpts& opts) const {
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  return RunRecordOperation<Project>(*this, ctx, "projects.create",
                                     Call::WithBody("POST", {"projects"}, *body, {201, 202}),
                                     "project");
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
