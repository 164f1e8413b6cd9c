// Inventory: a snapshot of every resource that exists on the fake cluster (identity, network,
// compute, block storage, image service and panel), to compare before and after an
// operation: what it made, what it removed, what it changed, and that a rollback or a
// second run leaves nothing behind.
//
//   clusterfake::Inventory before = clusterfake::Inventory::Of(cluster);
//   ... run the operation ...
//   EXPECT_THAT(clusterfake::Diff(before, clusterfake::Inventory::Of(cluster)), IsEmpty());
//   EXPECT_EQ(after.Count("neutron/security-group-rules"), 10u);
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace clusterfake {

class Cluster;

struct Inventory {
  // kind ("keystone/projects", "neutron/networks", "panel/idps", ...) -> id -> the object as
  // the fake stores it.
  std::map<std::string, std::map<std::string, nlohmann::json>> items;

  // The resources of every fake of `cluster`.
  static Inventory Of(Cluster& cluster);

  void Put(const std::string& kind, const std::string& id, nlohmann::json object);
  size_t Count(const std::string& kind) const;
  // The objects of `kind` whose member `key` equals `value`.
  std::vector<nlohmann::json> Where(const std::string& kind, const std::string& key,
                                    const nlohmann::json& value) const;
};

// The differences, one line each: "+ kind id" (made), "- kind id" (removed), "~ kind id"
// (changed); sorted by kind and id, empty when both are the same.
std::vector<std::string> Diff(const Inventory& before, const Inventory& after);

// "kind id" per resource, for failure messages.
void PrintTo(const Inventory& inv, std::ostream* os);

}  // namespace clusterfake
