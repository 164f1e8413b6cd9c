/*
 * Turns the image request records into what goes on the wire: the create record becomes a JSON
 * object, and the list filters become URL query values. Properties are merged into both forms at
 * the top level. In the JSON body, a named field overrides a property with the same key. In the
 * query, a property overrides a standard key with the same name.
 */
#include "connector/internal/openstack/sdi/image_options.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "pkg/jsonrec/record.h"

namespace sdi {

// Maps the create record to JSON keys. OmitEmpty fields are left out when empty, while Optional
// fields are sent whenever set, even as 0 or false. For example, min_disk = 0 still gives
// "min_disk":0, and is_protected is written under the key "protected".
constexpr auto JsonFields(jsonrec::Tag<ImageCreateOpts>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using O = ImageCreateOpts;
  return jsonrec::Fields(
      OmitEmpty("name", &O::name), OmitEmpty("id", &O::id), OmitEmpty("visibility", &O::visibility),
      Optional("os_hidden", &O::os_hidden), OmitEmpty("tags", &O::tags),
      OmitEmpty("container_format", &O::container_format),
      OmitEmpty("disk_format", &O::disk_format), Optional("min_disk", &O::min_disk),
      Optional("min_ram", &O::min_ram), Optional("protected", &O::is_protected));
}

// Checks the name before building anything, so a missing name fails without producing a body.
core::Result<nlohmann::json> ImageCreateOpts::ToBody() const {
  if (name.empty()) return core::New("image name is required");
  nlohmann::json i = nlohmann::json::object();
  // Properties first: a named field of the record wins over a property of the same name.
  for (const auto& [key, value] : properties) i[key] = value;
  i.update(jsonrec::Encode<nlohmann::json>(*this));
  return i;
}

// limit, size_min and size_max go out only when positive, so 0 or a negative value means no
// filter.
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
  // Uses Add rather than Set so that each tag becomes its own "tag" key, in the order given.
  for (const std::string& t : tags) q.Add("tag", t);
  keystone::QueryString(q, "created_at", created_at);
  keystone::QueryString(q, "updated_at", updated_at);
  keystone::QueryString(q, "container_format", container_format);
  keystone::QueryString(q, "disk_format", disk_format);
  return q;
}

urlx::Values ImageListOptsWithProperties::ToQuery() const {
  urlx::Values q = ImageListOpts::ToQuery();
  // Set replaces any standard key of the same name, so a property called "status" overrides the
  // status filter.
  for (const auto& [key, value] : properties) q.Set(key, value);
  return q;
}

std::string ImageListOptsWithProperties::ToImageListQuery() const {
  urlx::Values q = ToQuery();
  // With no key set, the result is an empty string rather than a lone "?".
  return q.empty() ? std::string() : "?" + q.Encode();
}

}  // namespace sdi
