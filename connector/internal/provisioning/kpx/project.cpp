/*
 * Finds or creates the tenant's project by the tag derived from the tenant UUID. Also deletes a
 * project by id, treating a project that is already gone as done.
 */
#include "connector/internal/provisioning/kpx/project.h"

#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/internal/provisioning/kpx/names.h"
#include "pkg/errorx/errorx.h"

namespace kpx {

core::Result<Project> CreateProject(const core::Context& ctx, const openstack::Hub& hub,
                                    const ProjectCreateArgs& args) {
  const std::string tag = TenantTag(args.tenant.uuid);
  auto projects = hub.Keystone().Projects();
  auto found = projects.List(ctx, {.domain_id = args.domain_id, .tags = {tag}});
  if (!found.ok()) return core::Wrap(found.error(), "failed to list projects by tag");
  // An existing project is returned as found; its name and description are not compared with the
  // tenant's current ones.
  if (!found->empty()) return Project{(*found)[0].id, (*found)[0].name, false};

  keystone::ProjectCreateOpts opts;
  opts.name = ProjectName(args.group_id, args.tenant.uuid);
  opts.domain_id = args.domain_id;
  opts.enabled = true;
  opts.description = ProjectDescription(args.group_name, args.tenant.name);
  opts.tags = {tag};
  auto made = projects.Create(ctx, opts);
  if (!made.ok()) return core::Wrap(made.error(), "failed to create project");
  return Project{made->id, made->name, true};
}

core::Error DeleteProject(const core::Context& ctx, const openstack::Hub& hub,
                          const std::string& project_id) {
  auto projects = hub.Keystone().Projects();
  // A failed read other than NotFound stops before any delete is tried.
  auto got = projects.Get(ctx, project_id);
  if (!got.ok()) {
    if (IsNotFound(got.error())) return {};
    return core::Wrap(got.error(), "failed to get project");
  }
  core::Error err = projects.Delete(ctx, project_id);
  // NotFound here means the project went away between the lookup and the delete, which counts as
  // deleted.
  if (err && !IsNotFound(err)) return core::Wrap(err, "failed to delete project");
  return {};
}

}  // namespace kpx
