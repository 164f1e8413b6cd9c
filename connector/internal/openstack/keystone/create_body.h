// The body of a create request of the identity service: {"<kind>": {...}} with the members of
// the create record that are set. Include only in a .cpp: it brings in the JSON library.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

// Fails with "<kind> name is required" when the record's name is empty.
template <class Opts>
core::Result<nlohmann::json> CreateBody(std::string_view kind, const Opts& opts) {
  if (opts.name.empty()) return core::New(std::string(kind) + " name is required");
  return nlohmann::json{{std::string(kind), jsonrec::Encode<nlohmann::json>(opts)}};
}

}  // namespace keystone
