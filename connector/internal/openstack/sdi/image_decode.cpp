// The table of the image service's image object; apart from the operations so that it can
// be built and fuzzed without the HTTP stack.
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "connector/internal/openstack/keystone/time.h"
#include "connector/internal/openstack/sdi/image_images.h"
#include "pkg/jsonrec/record.h"
#include "pkg/jsonrec/text_value.h"

namespace sdi {

// Every key is Optional, so an image object may lack any of them; metadata values go through
// TextValue and the two times through ServiceTime. This list also decides which keys count as
// fields: adding a field here stops its key from landing in properties.
constexpr auto JsonFields(jsonrec::Tag<imageData>) {
  using jsonrec::Optional;
  using I = imageData;
  return jsonrec::Fields(
      Optional("id", &I::id), Optional("name", &I::name), Optional("status", &I::status),
      Optional("tags", &I::tags), Optional("container_format", &I::container_format),
      Optional("disk_format", &I::disk_format), Optional("min_disk", &I::min_disk),
      Optional("min_ram", &I::min_ram), Optional("owner", &I::owner),
      Optional("protected", &I::is_protected), Optional("visibility", &I::visibility),
      Optional("os_hidden", &I::os_hidden), Optional("checksum", &I::checksum),
      Optional("size", &I::size),
      Optional("metadata", &I::metadata).With(jsonrec::Each<jsonrec::TextValue>{}),
      Optional("created_at", &I::created_at).With(jsonrec::Each<keystone::ServiceTime>{}),
      Optional("updated_at", &I::updated_at).With(jsonrec::Each<keystone::ServiceTime>{}),
      Optional("file", &I::file), Optional("schema", &I::schema),
      Optional("virtual_size", &I::virtual_size),
      Optional("openstack-image-import-methods", &I::import_methods),
      Optional("openstack-image-store-ids", &I::store_ids));
}

namespace {

// The keys of the image object that are fields of the record (and "self"); every other key
// is a property.
const std::set<std::string, std::less<>>& NamedImageKeys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> named = {"self"};
    // Folds over the tuple of field descriptors and adds each one's key. The function-local static
    // builds the set once, and C++ makes that first initialization thread-safe.
    std::apply([&](const auto&... f) { (named.emplace(f.key), ...); },
               JsonFields(jsonrec::Tag<imageData>{}));
    return named;
  }();
  return keys;
}

}  // namespace

std::optional<std::string> Image::TextProperty(const std::string& key) const {
  auto it = properties.find(key);
  if (it == properties.end()) return std::nullopt;
  // Properties hold raw JSON text. A parse failure gives a discarded value, which is not a string,
  // so it returns nullopt, as does a non-string value: stored "\"scsi\"" gives scsi, stored "5"
  // gives nullopt.
  auto value = nlohmann::json::parse(it->second, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace sdi

core::Error jsonrec::ValueCodec<sdi::imageData>::Decode(const nlohmann::json& j,
                                                        sdi::imageData& out, const Caps&) {
  // A field that fails to decode ends the decode before properties are touched.
  if (core::Error err = DecodeFields(j, out)) return err;
  // Cleared so that a reused record keeps no properties from an earlier decode.
  out.properties.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Each key that is not a field or "self" is kept as its JSON text: {"hw_disk_bus":"scsi"}
    // gives properties["hw_disk_bus"] = "\"scsi\"".
    if (!sdi::NamedImageKeys().count(it.key())) out.properties[it.key()] = it->dump();
  }
  return {};
}

void jsonrec::ValueCodec<sdi::imageData>::Encode(nlohmann::json& j, const sdi::imageData& value) {
  EncodeFields(j, value);
  for (const auto& [key, raw] : value.properties) {
    nlohmann::json v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    // Text that parses is put back as the JSON it holds, and text that does not is sent as a JSON
    // string, so raw abc becomes "abc". Properties are written after the fields, so a property
    // whose key is a field's key replaces that field's value.
    j[key] = v.is_discarded() ? nlohmann::json(raw) : std::move(v);
  }
}
