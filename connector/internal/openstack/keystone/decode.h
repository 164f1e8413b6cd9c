// Decoding of the identity service's answers: one object under its key ("project") or the
// items of one list page under the collection key ("projects").
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "pkg/core/result.h"

namespace keystone {

// The object under `key` of an answer. A missing or null member, or an object that does not
// decode, is an error that names the key.
// Instantiated for Project, User, Role, Domain, Group, CatalogService and CatalogEndpoint.
template <class T>
core::Result<T> DecodeMember(const nlohmann::json& answer, const char* key);

// The items of the list under `key` of one page; a missing or null member gives no items.
template <class T>
core::Result<std::vector<T>> DecodeListMember(const nlohmann::json& page, const char* key);

}  // namespace keystone
