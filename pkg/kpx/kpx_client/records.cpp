#include "pkg/kpx/kpx_client/records.h"

#include <utility>

#include "pkg/kpx/kpx_client/record_fields.h"

namespace kpx_client {

using ojson = nlohmann::ordered_json;

namespace {

// The body of an identity-provider write as the panel takes it: the settings and
// "response_type" side by side, every key left out when its value is empty, except "mapping",
// which is sent whenever it is set (an empty list removes every rule).
struct idpRequestBody {
  std::string name;
  std::string issuer;
  std::string client_id;
  core::Secret client_secret;
  std::string metadata_url;
  std::string scope;
  std::optional<std::vector<KPXIDPMappingRule>> mapping;
  std::string response_type;
  bool verify_ssl = false;
  int64_t request_timeout = 0;
  std::string claims_transformation;
  bool allow_token_api_access = false;
};

constexpr auto JsonFields(jsonrec::Tag<idpRequestBody>) {
  using jsonrec::OmitEmpty;
  using B = idpRequestBody;
  return jsonrec::Fields(
      OmitEmpty("name", &B::name), OmitEmpty("issuer", &B::issuer),
      OmitEmpty("client_id", &B::client_id), OmitEmpty("client_secret", &B::client_secret),
      OmitEmpty("metadata_url", &B::metadata_url), OmitEmpty("scope", &B::scope),
      jsonrec::Optional("mapping", &B::mapping), OmitEmpty("response_type", &B::response_type),
      OmitEmpty("verify_ssl", &B::verify_ssl), OmitEmpty("request_timeout", &B::request_timeout),
      OmitEmpty("claims_transformation", &B::claims_transformation),
      OmitEmpty("allow_token_api_access", &B::allow_token_api_access));
}

}  // namespace

void to_json(ojson& j, const KPXIDPMappingRule& v) { j = jsonrec::Encode(v); }

void to_json(ojson& j, const KPXIDPRequest& r) {
  const IDPParams& p = r.params;
  const bool send_mapping = !p.mapping.empty() || r.send_empty_mapping;
  j = jsonrec::Encode(idpRequestBody{
      .name = p.name,
      .issuer = p.issuer,
      .client_id = p.client_id,
      .client_secret = p.client_secret,
      .metadata_url = p.metadata_url,
      .scope = p.scope,
      .mapping = send_mapping ? std::optional(p.mapping) : std::nullopt,
      .response_type = r.response_type,
      .verify_ssl = p.verify_ssl,
      .request_timeout = p.request_timeout,
      .claims_transformation = p.claims_transformation,
      .allow_token_api_access = p.allow_token_api_access,
  });
}

}  // namespace kpx_client
