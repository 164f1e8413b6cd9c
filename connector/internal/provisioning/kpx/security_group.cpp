/*
 * Brings a project's default security group to a fixed rule set in two passes over one listing of
 * its rules. The first pass creates each rule from kRules that no listed rule already matches,
 * using SameRule and CanonicalPorts to decide a match. The second pass deletes the listed rules
 * that IsServiceDefault recognises as the service's own allow-all rules. The listing is taken
 * before any create, so rules made in the first pass are never candidates for deletion, and rules
 * of any other shape are left in place.
 */
#include "connector/internal/provisioning/kpx/security_group.h"

#include <utility>

#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"

namespace kpx {
namespace {

// One wanted rule as plain constants; min and max of 0 mean no port range, as the icmp rows use.
// defaultSecurityGroupRules turns each row into create options.
struct RuleRow {
  const char* direction;
  const char* ethertype;
  const char* protocol;
  int min;
  int max;
  const char* prefix;
};

// TCP egress is split into 1-24 and 26-65535, so port 25 is the one TCP port left out. UDP egress
// spans 1-65535, which CanonicalPorts treats as equal to a stored 0-0 rule. Row order is creation
// order.
constexpr RuleRow kRules[] = {
    {"ingress", "IPv4", "tcp", 443, 443, "0.0.0.0/0"},
    {"ingress", "IPv6", "tcp", 443, 443, "::/0"},
    {"egress", "IPv4", "tcp", 1, 24, "0.0.0.0/0"},
    {"egress", "IPv4", "tcp", 26, 65535, "0.0.0.0/0"},
    {"egress", "IPv6", "tcp", 1, 24, "::/0"},
    {"egress", "IPv6", "tcp", 26, 65535, "::/0"},
    {"egress", "IPv4", "udp", 1, 65535, "0.0.0.0/0"},
    {"egress", "IPv6", "udp", 1, 65535, "::/0"},
    {"egress", "IPv4", "icmp", 0, 0, "0.0.0.0/0"},
    {"egress", "IPv6", "ipv6-icmp", 0, 0, "::/0"},
};

// When several groups are named "default" the first listed is used. An empty list is an error,
// because every later step needs the group's id.
core::Result<sdi::SecurityGroup> findDefaultSecurityGroup(const core::Context& ctx,
                                                          const sdi::NetworkService& neutron,
                                                          const std::string& project_id) {
  auto groups = neutron.SecurityGroups().List(ctx, {.name = "default", .project_id = project_id});
  if (!groups.ok()) return core::Wrap(groups.error(), "failed to list security groups");
  if (groups->empty()) {
    return errorx::Errorf("default security group not found for project {}", project_id);
  }
  return (*groups)[0];
}

// The network service keeps a rule for every port (1-65535) of a protocol with ports as one
// without a port range (both 0 here): the same rule.
std::pair<int, int> CanonicalPorts(int min, int max) {
  // Example: the UDP rows ask for 1-65535 and a stored rule kept as 0-0. Both map to {0,0},
  // compare equal, and no duplicate create is sent. Any other range, such as 26-65535, is compared
  // as given.
  if (min == 1 && max == 65535) return {0, 0};
  return {min, max};
}

bool SameRule(const neutron::SecurityGroupRule& have,
              const neutron::SecurityGroupRuleCreateOpts& want) {
  // Every wanted rule is prefix-based, so a listed rule with a remote group id never counts as
  // present, even when all other fields agree.
  return have.direction == want.direction && have.ethertype == want.ethertype &&
         have.protocol == want.protocol &&
         CanonicalPorts(have.port_range_min, have.port_range_max) ==
             CanonicalPorts(want.port_range_min, want.port_range_max) &&
         have.remote_ip_prefix == want.remote_ip_prefix && have.remote_group_id.empty();
}

// The allow-all rules the service puts into a new default group: egress to anywhere without
// protocol or ports, and ingress from members of the group itself.
bool IsServiceDefault(const neutron::SecurityGroupRule& r, const std::string& group_id) {
  // The service's defaults carry no protocol and no ports; the direction then decides which remote
  // the rule must have.
  const bool anything = r.protocol.empty() && r.port_range_min == 0 && r.port_range_max == 0;
  if (r.direction == "egress") {
    return anything && r.remote_group_id.empty() && r.remote_ip_prefix.empty();
  }
  // Any direction other than egress is judged as ingress: the rule must point at this group by id
  // and have no IP prefix.
  return anything && r.remote_group_id == group_id && r.remote_ip_prefix.empty();
}

// Builds text for the create-failure message only, e.g. "1-24"; the icmp rows print "0-0".
std::string Ports(const neutron::SecurityGroupRuleCreateOpts& r) {
  return std::to_string(r.port_range_min) + "-" + std::to_string(r.port_range_max);
}

}  // namespace

// Returns one create option per kRules row, in table order, all bound to group_id. project_id is
// left unset here; ConfigureSecurityGroup fills it in.
std::vector<neutron::SecurityGroupRuleCreateOpts> defaultSecurityGroupRules(
    const std::string& group_id) {
  std::vector<neutron::SecurityGroupRuleCreateOpts> out;
  for (const RuleRow& r : kRules) {
    out.push_back({.direction = r.direction,
                   .ethertype = r.ethertype,
                   .security_group_id = group_id,
                   .port_range_min = r.min,
                   .port_range_max = r.max,
                   .protocol = r.protocol,
                   .remote_ip_prefix = r.prefix});
  }
  return out;
}

core::Error ConfigureSecurityGroup(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& project_id) {
  const sdi::NetworkService neutron = hub.Neutron();
  auto group = findDefaultSecurityGroup(ctx, neutron, project_id);
  if (!group.ok()) return core::Wrap(group.error(), "failed to find default security group");
  auto rules = neutron.SecurityGroupRules();
  // This one listing drives both passes below and reflects the group as it was on entry.
  auto have = rules.List(ctx, {.security_group_id = group->id});
  if (!have.ok()) {
    return core::Wrap(core::Wrap(have.error(), "failed to list rules"),
                      "failed to delete existing security group rules");
  }

  for (auto want : defaultSecurityGroupRules(group->id)) {
    // Through a domain-scoped login the network service takes a create only with its project.
    want.project_id = project_id;
    bool present = false;
    // present becomes true once any listed rule matches. A match skips the create, so rules
    // already there are never sent again.
    for (const auto& h : *have) present = present || SameRule(h, want);
    if (present) continue;
    auto made = rules.Create(ctx, want);
    // A rule made by an attempt whose answer was lost is refused as existing: it is there.
    if (!made.ok() && !IsConflict(made.error())) {
      // The message names the failing rule's fields so it is clear which of the ten failed. Rules
      // created before it stay in place.
      return core::Wrap(
          errorx::WithMessagef(made.error(),
                               "failed to create rule (dir={}, proto={}, "
                               "ethertype={}, ports={})",
                               want.direction, want.protocol, want.ethertype, Ports(want)),
          "failed to create security group rules");
    }
  }

  // This pass is reached only after every create succeeded or was refused as existing. Any earlier
  // error returns first and leaves the allow-all defaults in place.
  for (const auto& h : *have) {
    if (!IsServiceDefault(h, group->id)) continue;
    core::Error err = rules.Delete(ctx, h.id);
    // A rule already gone counts as deleted, so a rerun after a partial delete pass goes on.
    if (err && !IsNotFound(err)) {
      return core::Wrap(errorx::WithMessagef(err, "failed to delete rule {}", h.id),
                        "failed to delete existing security group rules");
    }
  }
  return {};
}

}  // namespace kpx
