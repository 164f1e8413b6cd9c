// CloudInventory: what a real cloud holds, read with the administrator's view, to compare
// before and after the daemon worked on it: projects, users, groups, role assignments,
// networks, subnets, routers, ports, security groups, QoS and RBAC policies, servers, volumes,
// images, and the compute, network and block-storage quotas of every project.
//
//   auto before = acceptance::CloudInventory::Read(admin);
//   ... the daemon works ...
//   auto after = acceptance::CloudInventory::Read(admin);
//   acceptance::Comparison c = acceptance::Compare(before, after);
//   std::cout << c.Report();
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acceptance/openstack_admin.h"

namespace acceptance {

struct CloudInventory {
  // kind ("keystone/projects", "neutron/ports", "quota/compute", ...) -> key -> the object
  // as the service answered it (volatile members removed: timestamps, revisions, states).
  std::map<std::string, std::map<std::string, nlohmann::json>> items;
  // Calls that failed while reading (the inventory is then incomplete).
  std::vector<std::string> errors;

  static CloudInventory Read(const OpenStackAdmin& admin);
  size_t Count(const std::string& kind) const;
};

struct Comparison {
  // "kind key" of what is new, gone, or changed.
  std::vector<std::string> made;
  std::vector<std::string> removed;
  std::vector<std::string> changed;
  // "kind name (project) xN": named resources of one kind and project that the daemon made
  // more than once.
  std::vector<std::string> duplicates;

  // One line per kind with both counts, then the lists above.
  std::string Report(const CloudInventory& before, const CloudInventory& after) const;
};

Comparison Compare(const CloudInventory& before, const CloudInventory& after);

}  // namespace acceptance
