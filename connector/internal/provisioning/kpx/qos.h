// The tenant project's default QoS policy: "limit-200mbps-<project id>", the default of the
// project, with one egress bandwidth-limit rule of 200 Mbit/s.
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace kpx {

struct QoSPolicyResult {
  std::string id;
  bool created = false;  // this call made the policy
};

// Finds the policy by name or creates it, makes it the project's default and gives it the
// bandwidth-limit rule (the first egress rule is brought to 200000/200000; others are left).
core::Result<QoSPolicyResult> EnsureQoSPolicy(const core::Context& ctx, const openstack::Hub& hub,
                                              const std::string& project_id);

// Deletes the project's policy when it exists; none, or one gone meanwhile, is success.
core::Error DeleteQoSPolicy(const core::Context& ctx, const openstack::Hub& hub,
                            const std::string& project_id);

}  // namespace kpx
