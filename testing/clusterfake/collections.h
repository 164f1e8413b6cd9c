// Collections: the resources a service fake holds, as JSON objects with an "id", by collection
// ("networks", "volumes", "images", ...) in the order they were made, and their place in the
// inventory. Not locked: the fake's own lock guards it.
//
//   clusterfake::Collections store;
//   store.Add("networks", {{"id", "net-1"}, {"name", "public"}});
//   if (nlohmann::json* n = store.Find("networks", "net-1")) (*n)["mtu"] = 9000;
//   store.PutInto(inv, "neutron/");                     // kind "neutron/networks", id "net-1"
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace clusterfake {

struct Inventory;

class Collections {
 public:
  // The objects of `collection` in the order they were made (empty at first use).
  std::vector<nlohmann::json>& Of(const std::string& collection);
  // The object of `collection` with `id`; null when there is none.
  nlohmann::json* Find(const std::string& collection, const std::string& id);
  // Stores `object`, which has a text "id"; returns the id.
  std::string Add(const std::string& collection, nlohmann::json object);
  // Removes the object; false when there was none.
  bool Erase(const std::string& collection, const std::string& id);
  size_t Count(const std::string& collection) const;
  // Every object into `inv` under the kind "<prefix><collection>" and its id.
  void PutInto(Inventory& inv, const std::string& prefix) const;

 private:
  std::map<std::string, std::vector<nlohmann::json>> objects_;
};

}  // namespace clusterfake
