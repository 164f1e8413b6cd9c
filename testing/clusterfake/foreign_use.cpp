/*
 * Seeds four objects into the Neutron fake: a subnet, another project's VM port and router, and
 * the router's interface on that subnet. It then reports which of those four an operation removed,
 * added or changed, by comparing two inventories taken before and after it.
 */
#include "testing/clusterfake/foreign_use.h"

#include <nlohmann/json.hpp>

namespace clusterfake {

ForeignUse SeedForeignUse(Neutron& neutron, const std::string& network_id,
                          const std::string& subnet_project, const std::string& cidr) {
  ForeignUse f;
  // The gateway is the cidr's text up to its last dot followed by "1", so "a.b.c.0/24" gives
  // "a.b.c.1"; a cidr without a dot gives just "1".
  const std::string gateway = cidr.substr(0, cidr.rfind('.') + 1) + "1";
  f.subnet = neutron.Add("subnets", {{"network_id", network_id},
                                     {"cidr", cidr},
                                     {"gateway_ip", gateway},
                                     {"project_id", subnet_project}});
  f.port = neutron.Add("ports", {{"network_id", network_id},
                                 {"device_owner", "compute:nova"},
                                 {"project_id", kForeignProject}});
  f.router = neutron.Add("routers", {{"project_id", kForeignProject}});
  f.interface = neutron.AddRouterInterface(f.router, f.subnet);
  return f;
}

std::vector<std::string> ForeignUseChanges(const ForeignUse& f, const Inventory& before,
                                           const Inventory& after) {
  std::vector<std::string> out;
  // Writes "-" when only `before` has the id, "+" when only `after` has it, and "~" when both have
  // it with different JSON; one line per id, nothing when unchanged.
  auto compare = [&](const std::string& kind, const std::string& id) {
    const auto b = before.items.find(kind);
    const auto a = after.items.find(kind);
    const nlohmann::json* was = nullptr;
    const nlohmann::json* is = nullptr;
    if (b != before.items.end() && b->second.count(id)) was = &b->second.at(id);
    if (a != after.items.end() && a->second.count(id)) is = &a->second.at(id);
    if (was && !is) out.push_back("- " + kind + " " + id);
    if (!was && is) out.push_back("+ " + kind + " " + id);
    if (was && is && *was != *is) out.push_back("~ " + kind + " " + id);
  };
  compare("neutron/subnets", f.subnet);
  compare("neutron/ports", f.port);
  compare("neutron/ports", f.interface);
  compare("neutron/routers", f.router);
  return out;
}

}  // namespace clusterfake
