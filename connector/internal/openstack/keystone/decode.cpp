#include "connector/internal/openstack/keystone/decode.h"

#include <nlohmann/json.hpp>
#include <string>

#include "connector/internal/openstack/keystone/catalog.h"
#include "connector/internal/openstack/keystone/domain.h"
#include "connector/internal/openstack/keystone/group.h"
#include "connector/internal/openstack/keystone/project.h"
#include "connector/internal/openstack/keystone/role.h"
#include "connector/internal/openstack/keystone/user.h"
#include "pkg/jsonrec/record.h"
#include "pkg/strx/strx.h"

namespace keystone {

namespace {

std::string FailedText(const char* key) {
  return "failed to decode " + strx::Quote(key) + " of the answer";
}

core::Error Failed(const char* key, const std::string& why) {
  return core::New(FailedText(key) + ": " + why);
}

// A decoding error of the object, kept as the cause: "...: <path>: <what was wrong>".
core::Error Failed(const char* key, const core::Error& why) {
  return core::Wrap(why, FailedText(key));
}

}  // namespace

template <class T>
core::Result<T> DecodeMember(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return Failed(key, "the answer is not an object");
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return Failed(key, "missing");
  if (!it->is_object()) return Failed(key, "not an object");
  auto decoded = jsonrec::Decode<T>(*it);
  if (!decoded.ok()) return Failed(key, decoded.error());
  return decoded;
}

template <class T>
core::Result<std::vector<T>> DecodeListMember(const nlohmann::json& page, const char* key) {
  if (!page.is_object()) return Failed(key, "the answer is not an object");
  auto it = page.find(key);
  if (it == page.end() || it->is_null()) return std::vector<T>();
  if (!it->is_array()) return Failed(key, "not a list");
  std::vector<T> items;
  items.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const nlohmann::json& item = (*it)[i];
    if (!item.is_object()) return Failed(key, "an item is not an object");
    auto decoded = jsonrec::Decode<T>(item);
    if (!decoded.ok()) return Failed(key, jsonrec::AtIndex(decoded.error(), i));
    items.push_back(std::move(*decoded));
  }
  return items;
}

#define KEYSTONE_DECODE(T)                                                      \
  template core::Result<T> DecodeMember<T>(const nlohmann::json&, const char*); \
  template core::Result<std::vector<T>> DecodeListMember<T>(const nlohmann::json&, const char*);
KEYSTONE_DECODE(Project)
KEYSTONE_DECODE(User)
KEYSTONE_DECODE(Role)
KEYSTONE_DECODE(Domain)
KEYSTONE_DECODE(Group)
KEYSTONE_DECODE(CatalogService)
KEYSTONE_DECODE(CatalogEndpoint)
#undef KEYSTONE_DECODE

}  // namespace keystone
