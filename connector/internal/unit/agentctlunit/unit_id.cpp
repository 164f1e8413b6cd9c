/*
 * Derives a unit's id by hashing the client id with the FNV32 hasher and lower-casing the
 * resulting text.
 */
#include "connector/internal/unit/agentctlunit/unit_id.h"

#include <algorithm>
#include <cctype>

#include "pkg/hashstr/hashstr.h"

namespace agentctlunit {

std::string UnitID(std::string_view client_id) {
  std::string id = hashstr::NewFNV32().Hash(client_id);
  // Lower-casing keeps the id in one case, whatever case the hash text comes in.
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return id;
}

}  // namespace agentctlunit
