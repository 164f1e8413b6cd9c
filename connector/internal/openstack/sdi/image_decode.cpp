// The decoder of the image service's image object; apart from the operations so that it can
// be built and fuzzed without the HTTP stack.
#include <nlohmann/json.hpp>
#include <set>

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/sdi/image_images.h"
#include "connector/internal/openstack/sdi/json_fields.h"

namespace sdi {

namespace {

// The keys of the image object that are fields of the record; every other key is a property.
const std::set<std::string>& NamedKeys() {
  static const std::set<std::string> keys = {"id",
                                             "name",
                                             "status",
                                             "tags",
                                             "container_format",
                                             "disk_format",
                                             "min_disk",
                                             "min_ram",
                                             "owner",
                                             "protected",
                                             "visibility",
                                             "os_hidden",
                                             "checksum",
                                             "size",
                                             "metadata",
                                             "created_at",
                                             "updated_at",
                                             "file",
                                             "schema",
                                             "virtual_size",
                                             "openstack-image-import-methods",
                                             "openstack-image-store-ids",
                                             "self"};
  return keys;
}

}  // namespace

void from_json(const nlohmann::json& j, imageData& i) {
  i.id = keystone::StringMember(j, "id");
  i.name = keystone::StringMember(j, "name");
  i.status = keystone::StringMember(j, "status");
  i.tags = keystone::StringListMember(j, "tags");
  i.container_format = keystone::StringMember(j, "container_format");
  i.disk_format = keystone::StringMember(j, "disk_format");
  i.min_disk = Int64Member(j, "min_disk");
  i.min_ram = Int64Member(j, "min_ram");
  i.owner = keystone::StringMember(j, "owner");
  i.is_protected = keystone::BoolMember(j, "protected");
  i.visibility = keystone::StringMember(j, "visibility");
  i.os_hidden = keystone::BoolMember(j, "os_hidden");
  i.checksum = keystone::StringMember(j, "checksum");
  i.size = Int64Member(j, "size");
  i.metadata = TextMapMember(j, "metadata");
  i.created_at = keystone::TimeMember(j, "created_at");
  i.updated_at = keystone::TimeMember(j, "updated_at");
  i.file = keystone::StringMember(j, "file");
  i.schema = keystone::StringMember(j, "schema");
  i.virtual_size = Int64Member(j, "virtual_size");
  i.import_methods = keystone::StringListMember(j, "openstack-image-import-methods");
  i.store_ids = keystone::StringListMember(j, "openstack-image-store-ids");
  i.properties.clear();
  for (const auto& [key, value] : j.items()) {
    if (!NamedKeys().count(key)) i.properties[key] = value.dump();
  }
}

std::optional<std::string> Image::TextProperty(const std::string& key) const {
  auto it = properties.find(key);
  if (it == properties.end()) return std::nullopt;
  auto value = nlohmann::json::parse(it->second, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace sdi
