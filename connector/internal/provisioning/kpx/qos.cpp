/*
 * Keeps one QoS policy per project, found by a name derived from the project id. EnsureQoSPolicy
 * finds or creates the policy, makes it the default through markPolicyDefault, and brings its
 * egress bandwidth-limit rule to kLimitKbps through ensureBandwidthLimitRule. When either step
 * fails, it removes a policy that it created itself. DeleteQoSPolicy finds the policy by the same
 * name, so both must keep using PolicyName.
 */
#include "connector/internal/provisioning/kpx/qos.h"

#include <optional>

#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/strx/strx.h"

namespace kpx {
namespace {

// In kbit/s, used for both the rate and the burst: 200000 kbit/s is the 200 Mbit/s in the policy
// name.
constexpr int kLimitKbps = 200000;

std::string PolicyName(const std::string& project_id) { return "limit-200mbps-" + project_id; }

core::Result<std::optional<sdi::QoSPolicy>> findQoSPolicy(const core::Context& ctx,
                                                          const sdi::NetworkService& neutron,
                                                          const std::string& name) {
  auto list = neutron.QoSPolicies().List(ctx, {.name = name});
  if (!list.ok()) return core::Wrap(list.error(), "failed to list QoS policies");
  // An empty optional means no policy has that name. A failed list is returned as an error
  // instead, so callers never take a failed read for absence.
  if (list->empty()) return std::optional<sdi::QoSPolicy>();
  return std::optional<sdi::QoSPolicy>((*list)[0]);
}

core::Error markPolicyDefault(const core::Context& ctx, const sdi::NetworkService& neutron,
                              const sdi::QoSPolicy& policy) {
  // Skips the update call when the policy is already the default, as one created with is_default
  // set may already be.
  if (policy.is_default) return {};
  neutron::QoSPolicyUpdateOpts opts;
  opts.is_default = true;
  auto updated = neutron.QoSPolicies().Update(ctx, policy.id, opts);
  return errorx::WithMessagef(updated.error(), "failed to set policy {} as default", policy.id);
}

core::Error ensureBandwidthLimitRule(const core::Context& ctx, const sdi::NetworkService& neutron,
                                     const std::string& policy_id) {
  // Only egress rules are listed, and only the first one is compared and updated; any further
  // rules are left as they are.
  auto rules = neutron.QoSRules().List(ctx, policy_id, {.direction = "egress"});
  if (!rules.ok()) return core::Wrap(rules.error(), "failed to list bandwidth-limit rules");
  if (!rules->empty()) {
    const neutron::BandwidthLimitRule& r = (*rules)[0];
    // The rule counts as in place only when rate, burst and direction all match; any other value
    // is overwritten.
    if (r.max_kbps == kLimitKbps && r.max_burst_kbps == kLimitKbps && r.direction == "egress") {
      return {};
    }
    auto updated = neutron.QoSRules().Update(
        ctx, policy_id, r.id,
        {.max_kbps = kLimitKbps, .max_burst_kbps = kLimitKbps, .direction = "egress"});
    return errorx::WithMessagef(
        updated.error(), "failed to update bandwidth-limit rule {} on policy {}", r.id, policy_id);
  }
  auto made = neutron.QoSRules().Create(
      ctx, policy_id,
      {.max_kbps = kLimitKbps, .max_burst_kbps = kLimitKbps, .direction = "egress"});
  if (made.ok()) return {};
  // A rule of that direction made by an earlier attempt whose answer was lost: the service
  // refuses a second one, and the next call brings the existing one to the limit.
  if (IsConflict(made.error())) return ensureBandwidthLimitRule(ctx, neutron, policy_id);
  return errorx::WithMessagef(made.error(), "failed to create bandwidth-limit rule on policy {}",
                              policy_id);
}

}  // namespace

core::Result<QoSPolicyResult> EnsureQoSPolicy(const core::Context& ctx, const openstack::Hub& hub,
                                              const std::string& project_id) {
  const sdi::NetworkService neutron = hub.Neutron();
  // This is the same name DeleteQoSPolicy uses. A policy renamed on the cluster would not be
  // found, and a second one would be created.
  const std::string name = PolicyName(project_id);
  auto found = findQoSPolicy(ctx, neutron, name);
  if (!found.ok()) {
    return errorx::WithMessagef(found.error(), "failed to find QoS policy {}", strx::Quote(name));
  }
  QoSPolicyResult result;
  sdi::QoSPolicy policy;
  if (found->has_value()) {
    policy = **found;
  } else {
    neutron::QoSPolicyCreateOpts opts;
    opts.name = name;
    // The policy is owned by the project, which is what makes it that project's default.
    opts.tenant_id = project_id;
    opts.is_default = true;
    auto made = neutron.QoSPolicies().Create(ctx, opts);
    if (!made.ok()) {
      return errorx::WithMessagef(made.error(), "failed to create QoS policy {}",
                                  strx::Quote(name));
    }
    policy = *made;
    result.created = true;
  }
  result.id = policy.id;
  // The rule step runs only when the default step succeeded, and the first error is the one
  // returned.
  core::Error err =
      errorx::WithMessagef(markPolicyDefault(ctx, neutron, policy),
                           "failed to ensure QoS policy {} is default", strx::Quote(name));
  if (!err) {
    err = errorx::WithMessagef(ensureBandwidthLimitRule(ctx, neutron, policy.id),
                               "failed to ensure bandwidth-limit rule on QoS policy {}",
                               strx::Quote(name));
  }
  if (err) {
    // A policy this call made is removed again: its caller gets no id to undo it with.
    if (result.created)
      ignoring::Drop(neutron.QoSPolicies().Delete(ctx, policy.id),
                     "the rule failed; that error is the one returned");
    return err;
  }
  return result;
}

core::Error DeleteQoSPolicy(const core::Context& ctx, const openstack::Hub& hub,
                            const std::string& project_id) {
  const sdi::NetworkService neutron = hub.Neutron();
  const std::string name = PolicyName(project_id);
  auto found = findQoSPolicy(ctx, neutron, name);
  if (!found.ok()) {
    return errorx::WithMessagef(found.error(), "failed to find QoS policy {}", strx::Quote(name));
  }
  // When no policy has that name, the call succeeds without a delete.
  if (!found->has_value()) return {};
  core::Error err = neutron.QoSPolicies().Delete(ctx, (*found)->id);
  // NotFound means the policy went away between the list and the delete.
  if (err && !IsNotFound(err)) {
    return errorx::WithMessagef(err, "failed to delete QoS policy {} ({})", strx::Quote(name),
                                (*found)->id);
  }
  return {};
}

}  // namespace kpx
