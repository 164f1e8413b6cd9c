#include "pkg/clients/credstore/credential.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pkg/encryption/base64.h"
#include "pkg/json_converter/fields.h"

namespace credstore {
namespace {

using nlohmann::json;

using json_converter::ExpectObject;
using json_converter::Present;
using json_converter::ReadField;

void ReadSecret(const json& j, core::Secret& out) {
  const json* v = Present(j, "secret");
  if (v == nullptr) return;
  if (!v->is_string()) throw std::invalid_argument("secret: not a Base64 text");
  std::string text = v->get<std::string>();
  auto bytes = encryption::DecodeBase64(text);
  core::Secret::WipeString(text);
  // The decoder's error names a position only, never the text.
  if (!bytes.ok()) throw std::invalid_argument("secret: " + bytes.error().text());
  out = core::Secret(*bytes);
  core::Secret::WipeString(*bytes);
}

}  // namespace

void from_json(const json& j, CredScope& s) {
  ReadField(j, "type", s.type);
  ReadField(j, "value", s.value);
  ReadField(j, "subType", s.subtype);
}

void from_json(const json& j, CredData& d) {
  ExpectObject(j, "credential");
  ReadField(j, "id", d.id);
  ReadField(j, "description", d.description);
  if (const json* v = Present(j, "scope")) {
    ExpectObject(*v, "scope");
    from_json(*v, d.scope);
  }
  ReadField(j, "tenant", d.tenant);
  ReadField(j, "identity", d.identity);
  ReadField(j, "ttl", d.ttl);
  ReadField(j, "created_at", d.created_at);
  ReadField(j, "updated_at", d.updated_at);
  ReadSecret(j, d.secret);
}

}  // namespace credstore
