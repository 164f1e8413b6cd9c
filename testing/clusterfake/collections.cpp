/*
 * Stores a service fake's resources as JSON objects, per collection name and in insertion order,
 * found and removed by linear search on "id". Of, Find and Erase create an empty collection for an
 * unknown name through the map's operator[], while Count does not.
 */
#include "testing/clusterfake/collections.h"

#include <algorithm>
#include <stdexcept>

#include "testing/clusterfake/inventory.h"

namespace clusterfake {

std::vector<nlohmann::json>& Collections::Of(const std::string& collection) {
  return objects_[collection];
}

nlohmann::json* Collections::Find(const std::string& collection, const std::string& id) {
  for (nlohmann::json& o : objects_[collection]) {
    if (o["id"] == id) return &o;
  }
  return nullptr;
}

std::string Collections::Add(const std::string& collection, nlohmann::json object) {
  auto id = object.find("id");
  // The id is copied out before the object is moved into the store; a missing or non-text id
  // throws and nothing is stored.
  if (id == object.end() || !id->is_string()) {
    throw std::logic_error("an object of " + collection + " needs a text id");
  }
  std::string key = id->get<std::string>();
  objects_[collection].push_back(std::move(object));
  return key;
}

bool Collections::Erase(const std::string& collection, const std::string& id) {
  return std::erase_if(objects_[collection],
                       [&](const nlohmann::json& o) { return o["id"] == id; }) > 0;
}

size_t Collections::Count(const std::string& collection) const {
  auto it = objects_.find(collection);
  return it == objects_.end() ? 0 : it->second.size();
}

// Collections come out in the map's sorted name order, and the objects of each collection in
// insertion order.
void Collections::PutInto(Inventory& inv, const std::string& prefix) const {
  for (const auto& [collection, objs] : objects_) {
    for (const nlohmann::json& o : objs)
      inv.Put(prefix + collection, o["id"].get<std::string>(), o);
  }
}

}  // namespace clusterfake
