#include "connector/internal/openstack/nova/flavor.h"

#include "connector/internal/openstack/nova/fields.h"

namespace nova {

void from_json(const nlohmann::json& j, Flavor& f) {
  f.id = Member<std::string>(j, "id");
  f.disk = Member<int>(j, "disk");
  f.ram = Member<int>(j, "ram");
  f.name = Member<std::string>(j, "name");
  f.rxtx_factor = Member<double>(j, "rxtx_factor");
  auto swap = j.find("swap");
  f.swap =
      (swap == j.end() || swap->is_null() || swap->is_string()) ? 0 : ValueAs<int>(*swap, "swap");
  f.vcpus = Member<int>(j, "vcpus");
  f.is_public = Member<bool>(j, "os-flavor-access:is_public");
  f.ephemeral = Member<int>(j, "OS-FLV-EXT-DATA:ephemeral");
  f.description = Member<std::string>(j, "description");
}

urlx::Values FlavorListOpts::ToQuery() const {
  urlx::Values q;
  if (min_disk) q.Set("minDisk", std::to_string(*min_disk));
  if (min_ram) q.Set("minRam", std::to_string(*min_ram));
  if (!access_type.empty()) q.Set("is_public", access_type);
  if (!sort_key.empty()) q.Set("sort_key", sort_key);
  if (!sort_dir.empty()) q.Set("sort_dir", sort_dir);
  if (!marker.empty()) q.Set("marker", marker);
  if (limit > 0) q.Set("limit", std::to_string(limit));
  return q;
}

}  // namespace nova
