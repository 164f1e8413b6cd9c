#include "connector/internal/openstack/sdi/image_options.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"

namespace sdi {

core::Result<nlohmann::json> ImageCreateOpts::ToBody() const {
  if (name.empty()) return keystone::NameRequired("image");
  nlohmann::json i = nlohmann::json::object();
  // Properties first: a named field of the record wins over a property of the same name.
  for (const auto& [key, value] : properties) i[key] = value;
  keystone::PutString(i, "name", name);
  keystone::PutString(i, "id", id);
  keystone::PutString(i, "visibility", visibility);
  keystone::PutBool(i, "os_hidden", os_hidden);
  keystone::PutStringList(i, "tags", tags);
  keystone::PutString(i, "container_format", container_format);
  keystone::PutString(i, "disk_format", disk_format);
  if (min_disk) i["min_disk"] = *min_disk;
  if (min_ram) i["min_ram"] = *min_ram;
  keystone::PutBool(i, "protected", is_protected);
  return i;
}

urlx::Values ImageListOpts::ToQuery() const {
  urlx::Values q;
  keystone::QueryString(q, "id", id);
  if (limit > 0) q.Set("limit", std::to_string(limit));
  keystone::QueryString(q, "marker", marker);
  keystone::QueryString(q, "name", name);
  keystone::QueryString(q, "visibility", visibility);
  keystone::QueryBool(q, "os_hidden", os_hidden);
  keystone::QueryString(q, "member_status", member_status);
  keystone::QueryString(q, "owner", owner);
  keystone::QueryString(q, "status", status);
  if (size_min > 0) q.Set("size_min", std::to_string(size_min));
  if (size_max > 0) q.Set("size_max", std::to_string(size_max));
  keystone::QueryString(q, "sort", sort);
  keystone::QueryString(q, "sort_key", sort_key);
  keystone::QueryString(q, "sort_dir", sort_dir);
  for (const std::string& t : tags) q.Add("tag", t);
  keystone::QueryString(q, "created_at", created_at);
  keystone::QueryString(q, "updated_at", updated_at);
  keystone::QueryString(q, "container_format", container_format);
  keystone::QueryString(q, "disk_format", disk_format);
  return q;
}

urlx::Values ImageListOptsWithProperties::ToQuery() const {
  urlx::Values q = ImageListOpts::ToQuery();
  for (const auto& [key, value] : properties) q.Set(key, value);
  return q;
}

std::string ImageListOptsWithProperties::ToImageListQuery() const {
  urlx::Values q = ToQuery();
  return q.empty() ? std::string() : "?" + q.Encode();
}

}  // namespace sdi
