/*
 * Finds, creates, grants roles to and deletes the identity-service groups of a tenant project and
 * of a partner, and checks a domain admin group's assignments. Each creation looks the group up by
 * name first, and a 409 on create is resolved by finding the group that is already there, so a
 * repeated run reuses groups instead of failing; GroupResult.created tells the caller whether this
 * call made the group. Grants and revocations resolve the role name to an ID on each call and
 * count 409 on assign and 404 on revoke as success. Deletions look groups up by name and treat a
 * missing group as already done.
 */
#include "connector/internal/provisioning/kpx/groups.h"

#include <optional>

#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/internal/provisioning/kpx/roles.h"
#include "pkg/errorx/errorx.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"
#include "pkg/uuidx/uuid.h"

namespace kpx {
namespace {

// Partner group names are this prefix, the partner UUID, then the kind's suffix;
// ParsePartnerUUIDFromGroupName reads the UUID back out of such a name.
constexpr const char* kPartnerPrefix = "grp-partner-";

// One kind of group: its name and description from the stem, and its role.
struct Kind {
  // Appended to the stem; empty for the admin kinds, so a tenant admin group is just "grp-" plus
  // the project name.
  const char* suffix;
  const char* description;  // one "{}" for the stem
  // Role name granted to the group on the project, resolved to an ID through resolveRoleID at each
  // use.
  const char* role;
};

constexpr Kind kTenantAdmin{"", "SSO group for project {}", "project_admin"};
constexpr Kind kTenantReader{"-ro", "Read-only SSO group for project {}", "project_reader"};
constexpr Kind kTenantSupport{"-so", "SSO support operator group for project {}",
                              "dr_customer_support"};
constexpr Kind kPartnerAdmin{"", "Partner SSO admin group for partner {}", "project_admin"};
constexpr Kind kPartnerReader{"-ro", "Partner read-only SSO group for partner {}",
                              "project_reader"};

using Group = std::optional<keystone::Group>;

// Lists groups filtered by both domain and name and takes the first match; an empty list is a
// found-nothing success, not an error.
core::Result<Group> findGroup(const core::Context& ctx, const openstack::Hub& hub,
                              const std::string& domain_id, const std::string& name) {
  auto list = hub.Keystone().Groups().List(ctx, {.domain_id = domain_id, .name = name});
  if (!list.ok()) return core::Wrap(list.error(), "failed to list groups");
  if (list->empty()) return Group();
  return Group((*list)[0]);
}

// Fallback lookup that lists by name alone and keeps the first group whose domain matches, for
// when the domain-filtered listing does not return it.
core::Result<Group> findGroupInDomain(const core::Context& ctx, const openstack::Hub& hub,
                                      const std::string& domain_id, const std::string& name) {
  auto list = hub.Keystone().Groups().List(ctx, {.name = name});
  if (!list.ok()) return core::Wrap(list.error(), "failed to list groups by name");
  for (const auto& g : *list) {
    if (g.domain_id == domain_id) return Group(g);
  }
  return Group();
}

core::Result<GroupResult> createGroup(const core::Context& ctx, const openstack::Hub& hub,
                                      const std::string& domain_id, const std::string& name,
                                      const std::string& description) {
  // On success the group is new, so created is true and a caller may register its removal.
  auto made = hub.Keystone().Groups().Create(
      ctx, {.name = name, .description = description, .domain_id = domain_id});
  if (made.ok()) return GroupResult{made->id, made->name, true};
  // Only a 409 goes on to the lookup; any other failure is returned wrapped.
  if (!IsConflict(made.error())) return core::Wrap(made.error(), "failed to create group");
  // The name is taken: a concurrent run, or an earlier attempt whose answer was lost.
  auto found = findGroup(ctx, hub, domain_id, name);
  if (!found.ok()) return found.error();
  // The domain-filtered search missed, so the name-only search with a domain check is tried before
  // giving up.
  if (!found->has_value()) {
    found = findGroupInDomain(ctx, hub, domain_id, name);
    if (!found.ok()) return found.error();
  }
  if (!found->has_value()) {
    // Both searches missed although the create reported a conflict: the conflict error is returned
    // with this message added.
    return errorx::WithMessagef(made.error(),
                                "group {} exists in domain {} (409 Conflict) but could not be "
                                "retrieved",
                                strx::Quote(name), domain_id);
  }
  return GroupResult{(*found)->id, (*found)->name, false};
}

core::Result<GroupResult> findOrCreateGroup(const core::Context& ctx, const openstack::Hub& hub,
                                            const std::string& domain_id, const std::string& name,
                                            const std::string& description) {
  // Looking first means a group left by an earlier run is reused with created false, so its caller
  // never registers an undo for a group it did not make.
  auto found = findGroup(ctx, hub, domain_id, name);
  if (!found.ok()) return found.error();
  if (found->has_value()) return GroupResult{(*found)->id, (*found)->name, false};
  return createGroup(ctx, hub, domain_id, name, description);
}

// The stored group, or none (with a warning) when it cannot be read.
Group getGroup(const core::Context& ctx, const openstack::Hub& hub, const std::string& id) {
  // Any failure, including 404, gives none, so the caller falls back to finding or creating the
  // group by name instead of failing.
  auto got = hub.Keystone().Groups().Get(ctx, id);
  if (got.ok()) return Group(*got);
  logcore::FromContext(ctx).Warn("failed to get group by ID, falling back to find-or-create",
                                 {{"group_id", id}, logcore::NamedErr("error", got.error())});
  return Group();
}

core::Error applyGroupProjectRole(const core::Context& ctx, const openstack::Hub& hub,
                                  const std::string& role, const std::string& group_id, bool revoke,
                                  const std::string& project_id) {
  // A role that cannot be resolved fails the call before any grant or revocation is sent.
  auto role_id = resolveRoleID(ctx, hub, role);
  if (!role_id.ok())
    return errorx::WithMessagef(role_id.error(), "failed to resolve {} role", role);
  const keystone::RoleAssignment a{.group_id = group_id, .project_id = project_id};
  auto groups = hub.Keystone().Groups();
  if (revoke) {
    core::Error err = groups.RevokeProjectRole(ctx, *role_id, a);
    // A 404 means the assignment is already gone, so a repeated revocation succeeds.
    if (err && !IsNotFound(err)) {
      return errorx::WithMessagef(err, "failed to revoke {} role on group", role);
    }
    return {};
  }
  core::Error err = groups.AssignProjectRole(ctx, *role_id, a);
  // A 409 means the group already holds the role, so a repeated grant succeeds.
  if (err && !IsConflict(err))
    return errorx::WithMessagef(err, "failed to assign {} role on group", role);
  return {};
}

core::Error assignGroupDomainRole(const core::Context& ctx, const openstack::Hub& hub,
                                  const std::string& role, const std::string& group_id,
                                  const std::string& domain_id) {
  auto role_id = resolveRoleID(ctx, hub, role);
  if (!role_id.ok())
    return errorx::WithMessagef(role_id.error(), "failed to resolve {} role", role);
  const auto ks = hub.Keystone();
  // The role is assigned on the domain itself first; if that fails, the inherited grant below is
  // not attempted.
  core::Error err =
      ks.Groups().AssignProjectRole(ctx, *role_id, {.group_id = group_id, .domain_id = domain_id});
  if (err && !IsConflict(err)) {
    return errorx::WithMessagef(err, "failed to assign {} role to group on domain", role);
  }
  // Second grant through the OS-INHERIT path, which makes the role inherited by every project of
  // the domain; like the direct one, a 409 counts as already done.
  err = ks.ServiceClient(ctx, [&](const sdi::ServiceClient& sc) {
    sdi::Call call;
    call.method = "PUT";
    call.path = {"OS-INHERIT", "domains", domain_id, "groups",
                 group_id,     "roles",   *role_id,  "inherited_to_projects"};
    call.ok = {204};
    call.discard_answer = true;
    return sc.Do(call).error();
  });
  if (err && !IsConflict(err)) {
    return errorx::WithMessagef(err, "failed to assign inherited {} role to group on domain", role);
  }
  return {};
}

// HEAD on an assignment's path: true for 204, false for 404.
core::Result<bool> checkAssignment(const core::Context& ctx, const openstack::Hub& hub,
                                   std::vector<std::string> path) {
  // Stays false unless the HEAD returns no error; a 404 leaves it false and is turned into
  // success, so only other failures reach the caller.
  bool held = false;
  core::Error err = hub.Keystone().ServiceClient(ctx, [&](const sdi::ServiceClient& sc) {
    sdi::Call call;
    call.method = "HEAD";
    call.path = std::move(path);
    call.ok = {204};
    call.discard_answer = true;
    core::Error e = sc.Do(call).error();
    held = !e;
    return IsNotFound(e) ? core::Error() : e;
  });
  // For example a 204 on {"projects", p, "groups", g, "roles", r} gives true, a 404 gives false,
  // and a 500 gives this wrapped error.
  if (err) return core::Wrap(err, "failed to check role assignment");
  return held;
}

core::Result<GroupResult> CreateTenantGroup(const core::Context& ctx, const openstack::Hub& hub,
                                            const Kind& kind, const std::string& domain_id,
                                            const std::string& project_id,
                                            const std::string& project_name) {
  // For project "acme" and the reader kind this is "grp-acme-ro", with description "Read-only SSO
  // group for project acme".
  const std::string name = "grp-" + project_name + kind.suffix;
  auto group = findOrCreateGroup(ctx, hub, domain_id, name,
                                 fmt::format(fmt::runtime(kind.description), project_name));
  if (!group.ok()) return group.error();
  if (core::Error err = applyGroupProjectRole(ctx, hub, kind.role, group->id, false, project_id)) {
    // A group this call made is removed again, so that a failed call leaves nothing that its
    // caller cannot know about; a group that existed stays.
    if (group->created)
      ignoring::Drop(hub.Keystone().Groups().Delete(ctx, group->id),
                     "the role failure is the one returned");
    return err;
  }
  // The returned name is always the computed one, whether the group was made here or found.
  group->name = name;
  return *group;
}

core::Error deleteGroupByName(const core::Context& ctx, const openstack::Hub& hub,
                              const std::string& name, const std::string& role,
                              const GroupDeleteArgs& args) {
  // Lookup is by name in the domain only, without the name-only fallback that creation uses.
  auto found = findGroup(ctx, hub, args.domain_id, name);
  if (!found.ok()) return found.error();
  // No group by this name means there is nothing to delete, so a repeated undo succeeds.
  if (!found->has_value()) return {};
  auto role_id = resolveRoleID(ctx, hub, role);
  if (role_id.ok()) {
    // The group's deletion removes its assignments too; the revocation only comes first.
    ignoring::Drop(hub.Keystone().Groups().RevokeProjectRole(
                       ctx, *role_id, {.group_id = (*found)->id, .project_id = args.project_id}),
                   "the group's deletion removes its assignments too");
  }
  // A 404 here, such as a concurrent deletion between lookup and delete, still counts as success.
  core::Error err = hub.Keystone().Groups().Delete(ctx, (*found)->id);
  if (err && !IsNotFound(err)) return core::Wrap(err, "failed to delete group");
  return {};
}

// Deletes by name without revoking any role first; a missing group is success.
core::Error deleteGroupByExplicitName(const core::Context& ctx, const openstack::Hub& hub,
                                      const std::string& domain_id, const std::string& name) {
  auto found = findGroup(ctx, hub, domain_id, name);
  if (!found.ok()) return found.error();
  if (!found->has_value()) return {};
  core::Error err = hub.Keystone().Groups().Delete(ctx, (*found)->id);
  if (err && !IsNotFound(err)) return core::Wrap(err, "failed to delete group");
  return {};
}

// Returns an empty string when neither search finds the group; listing errors are returned.
core::Result<std::string> findGroupIDWithFallback(const core::Context& ctx,
                                                  const openstack::Hub& hub,
                                                  const std::string& domain_id,
                                                  const std::string& name) {
  auto found = findGroup(ctx, hub, domain_id, name);
  if (!found.ok()) return found.error();
  if (!found->has_value()) found = findGroupInDomain(ctx, hub, domain_id, name);
  if (!found.ok()) return found.error();
  return found->has_value() ? (*found)->id : std::string();
}

// Unlike findGroupIDWithFallback, listing errors are swallowed, so an empty result means either no
// group or a failed lookup.
std::string lookupGroupIDWithFallback(const core::Context& ctx, const openstack::Hub& hub,
                                      const std::string& domain_id, const std::string& name) {
  auto found = findGroup(ctx, hub, domain_id, name);
  if (found.ok() && found->has_value()) return (*found)->id;
  found = findGroupInDomain(ctx, hub, domain_id, name);
  if (found.ok() && found->has_value()) return (*found)->id;
  return "";
}

// Returns the group alongside the role error rather than a Result, so the caller learns the
// group's ID even when the grant fails; unlike CreateTenantGroup, a group made here is not deleted
// on that failure.
std::pair<GroupResult, core::Error> EnsurePartner(const core::Context& ctx,
                                                  const openstack::Hub& hub, const Kind& kind,
                                                  const std::string& domain_id,
                                                  const std::string& partner_uuid,
                                                  const std::string& stored_id,
                                                  const std::string& project_id) {
  const std::string name = kPartnerPrefix + partner_uuid + kind.suffix;
  GroupResult result;
  // A stored ID is preferred; an empty ID or a failed read falls through to find-or-create by the
  // partner name.
  Group stored = stored_id.empty() ? Group() : getGroup(ctx, hub, stored_id);
  if (stored.has_value()) {
    // The stored group is taken as is, with created false and the computed name, not the stored
    // one.
    result = {stored->id, name, false};
  } else {
    auto group = findOrCreateGroup(ctx, hub, domain_id, name,
                                   fmt::format(fmt::runtime(kind.description), partner_uuid));
    if (!group.ok()) return {GroupResult{}, group.error()};
    result = *group;
    result.name = name;
  }
  // The project role is applied on every call, also for a reused group, so a grant lost earlier is
  // made again.
  return {result, applyGroupProjectRole(ctx, hub, kind.role, result.id, false, project_id)};
}

}  // namespace

// Tenant admin group "grp-<project name>", granted project_admin on the project.
core::Result<GroupResult> CreateGroup(const core::Context& ctx, const openstack::Hub& hub,
                                      const std::string& domain_id, const std::string& project_id,
                                      const std::string& project_name) {
  return CreateTenantGroup(ctx, hub, kTenantAdmin, domain_id, project_id, project_name);
}

core::Result<GroupResult> CreateReaderGroup(const core::Context& ctx, const openstack::Hub& hub,
                                            const std::string& domain_id,
                                            const std::string& project_id,
                                            const std::string& project_name) {
  return CreateTenantGroup(ctx, hub, kTenantReader, domain_id, project_id, project_name);
}

core::Result<GroupResult> CreateSupportOperatorGroup(const core::Context& ctx,
                                                     const openstack::Hub& hub,
                                                     const std::string& domain_id,
                                                     const std::string& project_id,
                                                     const std::string& project_name) {
  return CreateTenantGroup(ctx, hub, kTenantSupport, domain_id, project_id, project_name);
}

// The name must match the one CreateGroup built from the same project name, or the group is not
// found and the call succeeds without deleting anything.
core::Error DeleteGroup(const core::Context& ctx, const openstack::Hub& hub,
                        const GroupDeleteArgs& args) {
  return deleteGroupByName(ctx, hub, "grp-" + args.project_name, kTenantAdmin.role, args);
}

core::Error DeleteReaderGroup(const core::Context& ctx, const openstack::Hub& hub,
                              const GroupDeleteArgs& args) {
  return deleteGroupByName(ctx, hub, "grp-" + args.project_name + "-ro", kTenantReader.role, args);
}

core::Error DeleteSupportOperatorGroup(const core::Context& ctx, const openstack::Hub& hub,
                                       const GroupDeleteArgs& args) {
  return deleteGroupByName(ctx, hub, "grp-" + args.project_name + "-so", kTenantSupport.role, args);
}

// Partner admin group "grp-partner-<uuid>", granted project_admin on the project.
std::pair<GroupResult, core::Error> EnsurePartnerGroup(
    const core::Context& ctx, const openstack::Hub& hub, const std::string& domain_id,
    const std::string& partner_uuid, const std::string& stored_id, const std::string& project_id) {
  return EnsurePartner(ctx, hub, kPartnerAdmin, domain_id, partner_uuid, stored_id, project_id);
}

// Partner reader group "grp-partner-<uuid>-ro", granted project_reader on the project.
std::pair<GroupResult, core::Error> EnsurePartnerReaderGroup(
    const core::Context& ctx, const openstack::Hub& hub, const std::string& domain_id,
    const std::string& partner_uuid, const std::string& stored_id, const std::string& project_id) {
  return EnsurePartner(ctx, hub, kPartnerReader, domain_id, partner_uuid, stored_id, project_id);
}

core::Result<GroupResult> EnsureDomainAdminGroup(const core::Context& ctx,
                                                 const openstack::Hub& hub,
                                                 const std::string& domain_id,
                                                 const std::string& group_name,
                                                 const std::string& stored_id) {
  GroupResult result;
  // Same stored-ID-then-name path as EnsurePartner, but the name comes from the caller instead of
  // from a kind.
  Group stored = stored_id.empty() ? Group() : getGroup(ctx, hub, stored_id);
  if (stored.has_value()) {
    result = {stored->id, group_name, false};
  } else {
    auto group = findOrCreateGroup(
        ctx, hub, domain_id, group_name,
        fmt::format("Zarn Velt domain admin group for federated owner partner admins ({})",
                    group_name));
    if (!group.ok()) return group.error();
    result = *group;
    result.name = group_name;
  }
  // Each role is granted on the domain and as inherited to its projects, four grants in all; the
  // first failure stops the rest and is returned.
  for (const char* role : {"domain_admin", "image_upload"}) {
    if (core::Error err = assignGroupDomainRole(ctx, hub, role, result.id, domain_id)) return err;
  }
  return result;
}

core::Result<bool> DomainAdminGroupInPlace(const core::Context& ctx, const openstack::Hub& hub,
                                           const std::string& domain_id,
                                           const std::string& group_id) {
  // A 404 means the group is not in place (false), while other read errors are returned.
  auto got = hub.Keystone().Groups().Get(ctx, group_id);
  if (!got.ok()) {
    if (IsNotFound(got.error())) return false;
    return core::Wrap(got.error(), "failed to get group");
  }
  // A group with this ID in another domain is not in place.
  if (got->domain_id != domain_id) return false;
  for (const char* role : {"domain_admin", "image_upload"}) {
    auto role_id = resolveRoleID(ctx, hub, role);
    if (!role_id.ok())
      return errorx::WithMessagef(role_id.error(), "failed to resolve {} role", role);
    // Both the direct domain grant and the inherited one that EnsureDomainAdminGroup makes must be
    // present for each role.
    const std::vector<std::vector<std::string>> paths = {
        {"domains", domain_id, "groups", group_id, "roles", *role_id},
        {"OS-INHERIT", "domains", domain_id, "groups", group_id, "roles", *role_id,
         "inherited_to_projects"}};
    for (const auto& path : paths) {
      auto held = checkAssignment(ctx, hub, path);
      // Returns at the first missing assignment with false, or at the first failed check with its
      // error; true only after all four checks report 204.
      if (!held.ok() || !*held) return held;
    }
  }
  return true;
}

core::Result<bool> HasImageUploadOnAdminGroup(const core::Context& ctx, const openstack::Hub& hub,
                                              const std::string& project_id,
                                              const std::string& group_id) {
  auto role_id = resolveRoleID(ctx, hub, "image_upload");
  if (!role_id.ok()) return core::Wrap(role_id.error(), "failed to resolve image_upload role");
  // Checks the project-level grant that EnsureImageUploadOnAdminGroup makes, not the domain
  // grants.
  return checkAssignment(ctx, hub, {"projects", project_id, "groups", group_id, "roles", *role_id});
}

core::Error EnsureImageUploadOnAdminGroup(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id,
                                          const std::string& group_id) {
  // An empty group ID is success with nothing sent.
  if (group_id.empty()) return {};
  return errorx::WithMessagef(
      applyGroupProjectRole(ctx, hub, "image_upload", group_id, false, project_id),
      "failed to bind image_upload on admin group {}", strx::Quote(group_id));
}

core::Error RevokeImageUploadOnAdminGroup(const core::Context& ctx, const openstack::Hub& hub,
                                          const std::string& project_id,
                                          const std::string& group_id) {
  // An empty group ID is success with nothing sent; a 404 from the revocation also counts as
  // success.
  if (group_id.empty()) return {};
  return errorx::WithMessagef(
      applyGroupProjectRole(ctx, hub, "image_upload", group_id, true, project_id),
      "failed to revoke image_upload on admin group {}", strx::Quote(group_id));
}

core::Error UnassignPartnerGroupFromProject(const core::Context& ctx, const openstack::Hub& hub,
                                            const std::string& project_id,
                                            const std::string& admin_group_id,
                                            const std::string& reader_group_id) {
  if (!admin_group_id.empty()) {
    // The admin group loses both roles that a partner admin group may hold on the project; the
    // first failure stops the call, leaving the reader group untouched.
    for (const char* role : {"project_admin", "image_upload"}) {
      if (core::Error err =
              applyGroupProjectRole(ctx, hub, role, admin_group_id, true, project_id)) {
        return err;
      }
    }
  }
  // An empty ID on either side skips that group, so a partner with only one of its groups can
  // still be detached.
  if (!reader_group_id.empty()) {
    return applyGroupProjectRole(ctx, hub, "project_reader", reader_group_id, true, project_id);
  }
  return {};
}

std::pair<std::string, std::string> LookupPartnerGroupIDs(const core::Context& ctx,
                                                          const openstack::Hub& hub,
                                                          const std::string& domain_id,
                                                          const std::string& partner_uuid) {
  const std::string admin = kPartnerPrefix + partner_uuid;
  // Each ID is an empty string when its group is missing or its lookup fails.
  return {lookupGroupIDWithFallback(ctx, hub, domain_id, admin),
          lookupGroupIDWithFallback(ctx, hub, domain_id, admin + "-ro")};
}

core::Result<std::pair<std::string, std::string>> FindPartnerGroupIDs(
    const core::Context& ctx, const openstack::Hub& hub, const std::string& domain_id,
    const std::string& partner_uuid) {
  const std::string admin = kPartnerPrefix + partner_uuid;
  // The admin lookup runs first; its error stops the call before the reader lookup.
  auto admin_id = findGroupIDWithFallback(ctx, hub, domain_id, admin);
  if (!admin_id.ok()) return admin_id.error();
  auto reader_id = findGroupIDWithFallback(ctx, hub, domain_id, admin + "-ro");
  if (!reader_id.ok()) return reader_id.error();
  return std::pair{std::move(*admin_id), std::move(*reader_id)};
}

core::Error DeletePartnerGroups(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& domain_id, const std::string& partner_uuid) {
  const std::string admin = kPartnerPrefix + partner_uuid;
  // The admin group is deleted first; if that fails, the reader group is not attempted. Missing
  // groups count as deleted.
  if (core::Error err = deleteGroupByExplicitName(ctx, hub, domain_id, admin)) return err;
  return deleteGroupByExplicitName(ctx, hub, domain_id, admin + "-ro");
}

std::pair<std::string, bool> ParsePartnerUUIDFromGroupName(const std::string& name) {
  const std::string prefix = kPartnerPrefix;
  // rfind from position 0 succeeds only when the name starts with the prefix.
  if (name.rfind(prefix, 0) != 0) return {"", false};
  std::string rest = name.substr(prefix.size());
  // Only one trailing "-ro" is stripped; "grp-partner-<uuid>-so" keeps its suffix and fails the
  // parse below.
  if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "-ro") == 0)
    rest.resize(rest.size() - 3);
  auto id = uuidx::UUID::Parse(rest);
  // The parsed UUID must print back exactly as the text, so only the form that UUID::String
  // produces is accepted; for example "grp-partner-abc" gives {"", false}.
  if (!id.has_value() || id->String() != rest) return {"", false};
  return {rest, true};
}

}  // namespace kpx
