#include "pkg/kpx/kpx_client/records.h"

#include "pkg/kpx/kpx_client/record_fields.h"

namespace kpx_client {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const KPXIDPMappingRule& v) { j = jsonrec::Encode(v); }

// By hand: the settings sit in a record of their own, and "mapping" may be sent empty on
// request.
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
  if (!v.mapping.empty() || r.send_empty_mapping) j["mapping"] = jsonrec::Encode(v.mapping);
  text("response_type", r.response_type);
  if (v.verify_ssl) j["verify_ssl"] = true;
  if (v.request_timeout != 0) j["request_timeout"] = v.request_timeout;
  text("claims_transformation", v.claims_transformation);
  if (v.allow_token_api_access) j["allow_token_api_access"] = true;
}

}  // namespace kpx_client
