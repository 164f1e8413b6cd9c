// The identity groups through which federated users get their rights: three per tenant
// (admin, reader, support operator), two per partner and one domain admin group, with their
// role assignments. Every operation finds before it creates; an assignment that exists and a
// revocation of one that is gone count as done.
#pragma once

#include <string>
#include <utility>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace kpx {

struct GroupResult {
  std::string id;
  std::string name;
  bool created = false;  // this call made the group; false: it existed
};

struct GroupDeleteArgs {
  std::string domain_id;
  std::string project_id;
  std::string project_name;
};

// The tenant groups: find or create "grp-<project name>" (and "-ro", "-so") in the domain and
// give it project_admin (project_reader, dr_customer_support) on the project.
core::Result<GroupResult> CreateGroup(const core::Context& ctx, const openstack::Hub& hub,
                                      const std::string& domain_id, const std::string& project_id,
                                      const std::string& project_name);
core::Result<GroupResult> CreateReaderGroup(const core::Context& ctx, const openstack::Hub& hub,
                                            const std::string& domain_id,
                                            const std::string& project_id,
                                            const std::string& project_name);
core::Result<GroupResult> CreateSupportOperatorGroup(const core::Context& ctx,
                                                     const openstack::Hub& hub,
                                                     const std::string& domain_id,
                                                     const std::string& project_id,
                                                     const std::string& project_name);

// Deletes a tenant group found by its name (its role on the project revoked first, outcome
// ignored); none is success.
core::Error DeleteGroup(const core::Context& ctx, const openstack::Hub& hub,
                        const GroupDeleteArgs& args);
core::Error DeleteReaderGroup(const core::Context& ctx, const openstack::Hub& hub,
                              const GroupDeleteArgs& args);
core::Error DeleteSupportOperatorGroup(const core::Context& ctx, const openstack::Hub& hub,
                                       const GroupDeleteArgs& args);

// The partner groups "grp-partner-<uuid>" (project_admin) and "...-ro" (project_reader) with
// their role on `project_id`; a stored id is tried first. When only the assignment fails the
// group is returned with the error.
std::pair<GroupResult, core::Error> EnsurePartnerGroup(
    const core::Context& ctx, const openstack::Hub& hub, const std::string& domain_id,
    const std::string& partner_uuid, const std::string& stored_id, const std::string& project_id);
std::pair<GroupResult, core::Error> EnsurePartnerReaderGroup(
    const core::Context& ctx, const openstack::Hub& hub, const std::string& domain_id,
    const std::string& partner_uuid, const std::string& stored_id, const std::string& project_id);

// The domain admin group with domain_admin and image_upload on the domain, directly and
// inherited to every project of the domain.
core::Result<GroupResult> EnsureDomainAdminGroup(const core::Context& ctx,
                                                 const openstack::Hub& hub,
                                                 const std::string& domain_id,
                                                 const std::string& group_name,
                                                 const std::string& stored_id);

// Whether the group exists and holds domain_admin and image_upload on the domain, both
// directly and inherited to the domain's projects; reads only.
core::Result<bool> DomainAdminGroupInPlace(const core::Context& ctx, const openstack::Hub& hub,
                                           const std::string& domain_id,
                                           const std::string& group_id);

// Whether the admin group holds image_upload on the project; reads only.
core::Result<bool> HasImageUploadOnAdminGroup(const core::Context& ctx, const openstack::Hub& hub,
                                              const std::string& project_id,
                                              const std::string& group_id);

// Grants or revokes image_upload of an admin group on a project; an empty group id does nothing.
core::Error EnsureImageUploadOnAdminGroup(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id,
                                          const std::string& group_id);
core::Error RevokeImageUploadOnAdminGroup(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id,
                                          const std::string& group_id);

// Revokes project_admin and image_upload of the admin group and project_reader of the reader
// group on the project; an empty id skips that group.
core::Error UnassignPartnerGroupFromProject(const core::Context& ctx, const openstack::Hub& hub,
                                            const std::string& project_id,
                                            const std::string& admin_group_id,
                                            const std::string& reader_group_id);

// The ids of the partner's admin and reader groups; empty for a group not found.
std::pair<std::string, std::string> LookupPartnerGroupIDs(const core::Context& ctx,
                                                          const openstack::Hub& hub,
                                                          const std::string& domain_id,
                                                          const std::string& partner_uuid);

// The same, but a failed lookup is an error rather than an empty id: a caller that revokes on
// the answer must not take a read that failed for a group that is gone.
core::Result<std::pair<std::string, std::string>> FindPartnerGroupIDs(
    const core::Context& ctx, const openstack::Hub& hub, const std::string& domain_id,
    const std::string& partner_uuid);

// Deletes the partner's admin group, then its reader group; none is success.
core::Error DeletePartnerGroups(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& domain_id, const std::string& partner_uuid);

// The partner UUID text of a partner group name ("grp-partner-<uuid>" or "...-ro"). Only a
// canonical UUID (lower-case, with dashes) is a partner id: a tenant group whose project name
// happens to begin with "partner-" is not a partner's group.
std::pair<std::string, bool> ParsePartnerUUIDFromGroupName(const std::string& name);

}  // namespace kpx
