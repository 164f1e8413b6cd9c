// The id of an agent unit: a short, stable text derived from its registration's client id,
// which every log record of the unit and its cloud clients' metrics carry.
#pragma once

#include <string>
#include <string_view>

namespace agentctlunit {

// The 32-bit FNV-1 hash of the client id, big-endian, in lower-case base32hex without
// padding: always 7 characters ("abc" -> "8ee2uio").
std::string UnitID(std::string_view client_id);

}  // namespace agentctlunit
