#include "connector/internal/openstack/keystone/decode.h"

#include <nlohmann/json.hpp>
#include <string>

#include "connector/internal/openstack/keystone/catalog.h"
#include "connector/internal/openstack/keystone/domain.h"
#include "connector/internal/openstack/keystone/group.h"
#include "connector/internal/openstack/keystone/project.h"
#include "connector/internal/openstack/keystone/role.h"
#include "connector/internal/openstack/keystone/user.h"
#include "pkg/strx/strx.h"

namespace keystone {

namespace {

core::Error Failed(const char* key, const std::string& why) {
  return core::New("failed to decode " + strx::Quote(key) + " of the answer: " + why);
}

}  // namespace

template <class T>
core::Result<T> DecodeMember(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return Failed(key, "the answer is not an object");
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return Failed(key, "missing");
  if (!it->is_object()) return Failed(key, "not an object");
  try {
    return it->template get<T>();
  } catch (const nlohmann::json::exception& ex) {
    return Failed(key, ex.what());
  }
}

template <class T>
core::Result<std::vector<T>> DecodeListMember(const nlohmann::json& page, const char* key) {
  if (!page.is_object()) return Failed(key, "the answer is not an object");
  auto it = page.find(key);
  if (it == page.end() || it->is_null()) return std::vector<T>();
  if (!it->is_array()) return Failed(key, "not a list");
  std::vector<T> items;
  items.reserve(it->size());
  try {
    for (const auto& item : *it) {
      if (!item.is_object()) return Failed(key, "an item is not an object");
      items.push_back(item.template get<T>());
    }
  } catch (const nlohmann::json::exception& ex) {
    return Failed(key, ex.what());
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
