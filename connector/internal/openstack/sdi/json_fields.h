// Readers of members of the block storage and image answers that the identity records do not
// have: integers and maps of text values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sdi {

// A missing or null member gives 0; a member that is not an integer within 64 signed bits
// throws nlohmann's type error, which the decoders turn into an error.
int64_t Int64Member(const nlohmann::json& obj, const char* key);

// An object member as a map: text values as they are, other values as their compact JSON
// text. A missing or null member gives an empty map.
std::map<std::string, std::string> TextMapMember(const nlohmann::json& obj, const char* key);

// The value as text: a JSON text as it is, any other value as its compact JSON text.
std::string TextOf(const nlohmann::json& value);

}  // namespace sdi
