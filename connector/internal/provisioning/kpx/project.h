// The tenant's project on the cluster: found by its tenant tag, made when missing, deleted
// when it exists.
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace kpx {

struct TenantRef {
  uuidx::UUID uuid;
  std::string name;
};

struct ProjectCreateArgs {
  std::string domain_id;  // the connector's domain on the cluster
  TenantRef tenant;
  std::string group_id;    // hashed into the project name; empty for every tenant today
  std::string group_name;  // the parent tenant's name; empty for a tenant without parent
};

struct Project {
  std::string id;
  std::string name;
  bool created = false;  // this call made it (a rollback may remove it); false: it existed
};

// The project that carries the tenant's tag in the domain (the first one listed); nothing of
// it is changed. Without one, creates it (enabled, named and described from the tenant, the
// tag as its only tag). A create whose answer was lost is looked up again before it is
// repeated by a later call, since the tag finds it.
core::Result<Project> CreateProject(const core::Context& ctx, const openstack::Hub& hub,
                                    const ProjectCreateArgs& args);

// Deletes the project with this id; success without a call when there is none (looked up by
// id, not by listing every project).
core::Error DeleteProject(const core::Context& ctx, const openstack::Hub& hub,
                          const std::string& project_id);

}  // namespace kpx
