// ForeignUse: another project's port and router interface on a network that a tenant uses (its
// own, or the internet network it is attached to), as convergence tests seed them: whatever a
// tenant's operation does, rolled back or run again, it leaves them as they are.
//
//   const clusterfake::ForeignUse f =
//       clusterfake::SeedForeignUse(cluster.neutron(), network, "p-admin", "203.0.113.0/24");
//   const clusterfake::Inventory seeded = clusterfake::Inventory::Of(cluster);
//   ... run the operation ...
//   EXPECT_THAT(clusterfake::ForeignUseChanges(f, seeded, clusterfake::Inventory::Of(cluster)),
//               ::testing::IsEmpty());
#pragma once

#include <string>
#include <vector>

#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/neutron.h"

namespace clusterfake {

// The project that owns the seeded port and router.
inline constexpr const char* kForeignProject = "p-other";

struct ForeignUse {
  std::string subnet;     // the network's subnet, which the router joins
  std::string port;       // a VM's port of kForeignProject on the network
  std::string router;     // a router of kForeignProject
  std::string interface;  // the router's interface port on the subnet
};

// Adds to `network_id` a subnet of `cidr` (an IPv4 "a.b.c.0/24"; its gateway the first
// address) owned by `subnet_project`, a VM's port of kForeignProject on the network, and a
// router of kForeignProject joined to the subnet.
ForeignUse SeedForeignUse(Neutron& neutron, const std::string& network_id,
                          const std::string& subnet_project, const std::string& cidr);

// Where `after` differs from `before` in the seeded port, router and interface, one line each
// ("- neutron/ports <id>", "~ neutron/routers <id>"); empty when they are as they were.
std::vector<std::string> ForeignUseChanges(const ForeignUse& f, const Inventory& before,
                                           const Inventory& after);

}  // namespace clusterfake
