/*
 * Supplies the custom readers and writers that the Claims field table uses for "aud" and the date
 * claims, and parses a payload with the shared byte limit and a nesting depth of 16.
 */
#include "pkg/idp_token/claims.h"

#include "pkg/jsonrec/text.h"

namespace idp_token {

namespace {

// Tokens nest little: the scope list of objects holding lists of texts.
constexpr size_t kMaxClaimsDepth = 16;

}  // namespace

// A lone string becomes a one-item list; anything else goes to the generic list reader, which
// reports a non-list such as a number.
core::Error AudienceClaim::Decode(const nlohmann::json& j, std::vector<std::string>& out) const {
  if (j.is_string()) {
    out = {j.get<std::string>()};
    return {};
  }
  return jsonrec::DecodeInto(j, out);
}

void AudienceClaim::Encode(nlohmann::json& j, const std::vector<std::string>& v) const {
  if (v.size() == 1) {
    j = v.front();
  } else {
    j = jsonrec::Encode<nlohmann::json>(v);
  }
}

core::Error NumericDateClaim::Decode(const nlohmann::json& j,
                                     std::optional<NumericDate>& out) const {
  if (!j.is_number()) return jsonrec::Mismatch("a number", j.type_name());
  out = NumericDate(j.get<double>());
  return {};
}

void NumericDateClaim::Encode(nlohmann::json& j, const std::optional<NumericDate>& v) const {
  if (v) j = v->count();
}

core::Result<Claims> DecodeClaims(std::string_view json) {
  return jsonrec::DecodeText<Claims>(json, {json_converter::kMaxBytes, kMaxClaimsDepth});
}

}  // namespace idp_token
