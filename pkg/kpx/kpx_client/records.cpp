#include "pkg/kpx/kpx_client/records.h"

#include "pkg/json_converter/fields.h"

namespace kpx_client {

using json_converter::ExpectObject;
using json_converter::ReadField;
using json_converter::ReadInt;
using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const KPXIDPDomainRef& v) { j = ojson{{"id", v.id}}; }

void to_json(ojson& j, const KPXIDPUser& v) {
  j = ojson::object();
  j["name"] = v.name;
  j["email"] = v.email;
  j["type"] = v.type;
  j["domain"] = v.domain;
}

void to_json(ojson& j, const KPXIDPGroup& v) {
  j = ojson::object();
  j["name"] = v.name;
  j["domain"] = v.domain;
}

void to_json(ojson& j, const KPXIDPMappingLocal& v) {
  j = ojson::object();
  if (v.user) j["user"] = *v.user;
  if (v.group) j["group"] = *v.group;
}

void to_json(ojson& j, const KPXIDPMappingRemote& v) {
  j = ojson::object();
  j["type"] = v.type;
  if (!v.any_one_of.empty()) j["any_one_of"] = v.any_one_of;
  if (v.regex) j["regex"] = true;
}

void to_json(ojson& j, const KPXIDPMappingRule& v) {
  j = ojson::object();
  j["local"] = ojson::array();
  for (const KPXIDPMappingLocal& l : v.local) j["local"].push_back(l);
  j["remote"] = ojson::array();
  for (const KPXIDPMappingRemote& r : v.remote) j["remote"].push_back(r);
}

void to_json(ojson& j, const KPXIDPRequest& r) {
  const IDPParams& v = r.params;
  j = ojson::object();
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  text("name", v.name);
  text("issuer", v.issuer);
  text("client_id", v.client_id);
  text("client_secret", v.client_secret.Reveal());
  text("metadata_url", v.metadata_url);
  text("scope", v.scope);
  if (!v.mapping.empty() || r.send_empty_mapping) {
    j["mapping"] = ojson::array();
    for (const KPXIDPMappingRule& rule : v.mapping) j["mapping"].push_back(rule);
  }
  text("response_type", r.response_type);
  if (v.verify_ssl) j["verify_ssl"] = true;
  if (v.request_timeout != 0) j["request_timeout"] = v.request_timeout;
  text("claims_transformation", v.claims_transformation);
  if (v.allow_token_api_access) j["allow_token_api_access"] = true;
}

void from_json(const nlohmann::json& j, KPXLoginResponse& v) {
  ExpectObject(j, "kpx_client.KPXLoginResponse");
  ReadField(j, "id", v.id);
  ReadField(j, "name", v.name);
  ReadField(j, "is_group", v.is_group);
  ReadField(j, "is_superuser", v.is_superuser);
  ReadField(j, "is_enabled", v.is_enabled);
  ReadField(j, "description", v.description);
  ReadField(j, "external_id", v.external_id);
  ReadField(j, "external_provider", v.external_provider);
  ReadField(j, "roles", v.roles);
  ReadField(j, "email", v.email);
  ReadField(j, "domain_id", v.domain_id);
  ReadField(j, "project_id", v.project_id);
  ReadField(j, "token", v.token);
  ReadField(j, "scoped_token", v.scoped_token);
}

void from_json(const nlohmann::json& j, KPXDomainResponse& v) {
  ExpectObject(j, "kpx_client.KPXDomainResponse");
  ReadField(j, "id", v.id);
  ReadField(j, "name", v.name);
  ReadField(j, "description", v.description);
  ReadField(j, "enabled", v.enabled);
  ReadInt(j, "projects_count", v.projects_count);
}

void from_json(const nlohmann::json& j, KPXDomainsListResponse& v) {
  ExpectObject(j, "kpx_client.KPXDomainsListResponse");
  ReadField(j, "data", v.data);
}

void from_json(const nlohmann::json& j, KPXIDPDomainRef& v) {
  ExpectObject(j, "kpx_client.KPXIDPDomainRef");
  ReadField(j, "id", v.id);
}

void from_json(const nlohmann::json& j, KPXIDPUser& v) {
  ExpectObject(j, "kpx_client.KPXIDPUser");
  ReadField(j, "name", v.name);
  ReadField(j, "email", v.email);
  ReadField(j, "type", v.type);
  ReadField(j, "domain", v.domain);
}

void from_json(const nlohmann::json& j, KPXIDPGroup& v) {
  ExpectObject(j, "kpx_client.KPXIDPGroup");
  ReadField(j, "name", v.name);
  ReadField(j, "domain", v.domain);
}

void from_json(const nlohmann::json& j, KPXIDPMappingLocal& v) {
  ExpectObject(j, "kpx_client.KPXIDPMappingLocal");
  ReadField(j, "user", v.user);
  ReadField(j, "group", v.group);
}

void from_json(const nlohmann::json& j, KPXIDPMappingRemote& v) {
  ExpectObject(j, "kpx_client.KPXIDPMappingRemote");
  ReadField(j, "type", v.type);
  ReadField(j, "any_one_of", v.any_one_of);
  ReadField(j, "regex", v.regex);
}

void from_json(const nlohmann::json& j, KPXIDPMappingRule& v) {
  ExpectObject(j, "kpx_client.KPXIDPMappingRule");
  ReadField(j, "local", v.local);
  ReadField(j, "remote", v.remote);
}

void from_json(const nlohmann::json& j, KPXIDPResponse& v) {
  ExpectObject(j, "kpx_client.KPXIDPResponse");
  ReadField(j, "id", v.id);
  ReadField(j, "name", v.name);
  ReadField(j, "domain_id", v.domain_id);
  ReadField(j, "issuer", v.issuer);
  ReadField(j, "metadata_url", v.metadata_url);
  ReadField(j, "client_id", v.client_id);
  ReadField(j, "response_type", v.response_type);
  ReadField(j, "scope", v.scope);
  ReadField(j, "enabled", v.enabled);
  ReadInt(j, "request_timeout", v.request_timeout);
  ReadField(j, "verify_ssl", v.verify_ssl);
  ReadField(j, "mapping", v.mapping);
}

void from_json(const nlohmann::json& j, KPXIDPListResponse& v) {
  ExpectObject(j, "kpx_client.KPXIDPListResponse");
  ReadField(j, "data", v.data);
}

void from_json(const nlohmann::json& j, errorMessage::Detail& v) {
  ExpectObject(j, "kpx_client.errorMessage");
  ReadField(j, "message", v.message);
}

void from_json(const nlohmann::json& j, errorMessage& v) {
  ExpectObject(j, "kpx_client.errorMessage");
  ReadField(j, "error", v.error);
}

}  // namespace kpx_client
