// Members of the networking service's JSON objects that the identity records do not have:
// whole numbers (ports, rates, revisions). Text, flag, list and time members are read and
// written with the helpers of keystone/fields.h, which follow the same rules.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "pkg/urlx/query.h"

namespace neutron {

// A missing or null member gives 0; a member that is not a whole number within the range of
// int throws nlohmann's type error, which the decoders turn into an error.
int IntMember(const nlohmann::json& obj, const char* key);

// Sets the member only when the value is not 0.
void PutInt(nlohmann::json& obj, const char* key, int value);
// Sets the member whenever the value is given, also 0.
void PutGivenInt(nlohmann::json& obj, const char* key, const std::optional<int>& value);

// Sets the query key only when the value is not 0.
void QueryInt(urlx::Values& q, const char* key, int value);

}  // namespace neutron
