/*
 * Gives CredScope and CredData their JSON field tables and decodes a credential's body through
 * them with jsonrec::DecodeInto. Every key is optional. "secret" goes through a local Base64 codec
 * that wipes each plain copy it makes.
 */
#include "pkg/clients/credstore/credential.h"

#include "pkg/encryption/base64.h"
#include "pkg/jsonrec/record.h"

namespace credstore {
namespace {

// "secret" travels as standard Base64 text. Every plain copy on the way is wiped; the
// decoder's error names a position only, never the text.
struct Base64Secret {
  core::Error Decode(const nlohmann::json& j, core::Secret& out) const {
    if (!j.is_string()) return jsonrec::Failure("not a Base64 text");
    std::string text = j.get<std::string>();
    auto bytes = encryption::DecodeBase64(text);
    // The Base64 text is wiped before the decode result is checked, so it is gone on the failure
    // path too.
    core::Secret::WipeString(text);
    if (!bytes.ok()) return jsonrec::Failure(bytes.error().text());
    out = core::Secret(*bytes);
    // The decoded bytes are wiped once handed to the Secret, so no plain buffer outlives the call.
    core::Secret::WipeString(*bytes);
    return {};
  }
};

}  // namespace

constexpr auto JsonFields(jsonrec::Tag<CredScope>) {
  using jsonrec::Optional;
  // The JSON key is "subType" while the field is `subtype`, so a body using "subtype" leaves it
  // empty.
  return jsonrec::Fields(Optional("type", &CredScope::type), Optional("value", &CredScope::value),
                         Optional("subType", &CredScope::subtype));
}

constexpr auto JsonFields(jsonrec::Tag<CredData>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &CredData::id), Optional("description", &CredData::description),
      Optional("scope", &CredData::scope), Optional("tenant", &CredData::tenant),
      Optional("identity", &CredData::identity), Optional("ttl", &CredData::ttl),
      Optional("created_at", &CredData::created_at), Optional("updated_at", &CredData::updated_at),
      Optional("secret", &CredData::secret).With(Base64Secret{}));
}

core::Error DecodeCredData(const nlohmann::json& j, CredData& out) {
  return jsonrec::DecodeInto(j, out);
}

}  // namespace credstore
