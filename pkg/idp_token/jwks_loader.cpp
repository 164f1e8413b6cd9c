#include "pkg/idp_token/jwks_loader.h"

#include "pkg/core/held_secrets.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/text.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/origin.h"
#include "pkg/urlx/redact.h"
#include "pkg/urlx/url.h"

namespace idp_token {

namespace {

constexpr size_t kMaxDiscoveryDepth = 16;

// The issuer's discovery document: only where its key set is published is read.
struct OpenIDConfiguration {
  std::string jwks_uri;
};

constexpr auto JsonFields(jsonrec::Tag<OpenIDConfiguration>) {
  return jsonrec::Fields(jsonrec::Optional("jwks_uri", &OpenIDConfiguration::jwks_uri));
}

class StdJwksLoader final : public JwksLoader {
 public:
  StdJwksLoader(httpc::Client client, std::string address)
      : client_(std::move(client)), address_(std::move(address)) {}

  core::Result<std::vector<JSONWebKey>> GetJwks(const core::Context& ctx) override {
    const std::string discovery = address_ + "/.well-known/openid-configuration";
    auto doc = Fetch(ctx, "openid configuration", discovery, urlx::Redacted(discovery), false);
    if (!doc.ok()) return doc.error();
    auto config = jsonrec::DecodeText<OpenIDConfiguration>(
        *doc, {json_converter::kMaxBytes, kMaxDiscoveryDepth});
    if (!config.ok()) {
      return Unmarshal("openid configuration", urlx::Redacted(discovery), config.error().text());
    }
    // The key set's address is the discovery document's words: shown masked.
    const std::string& jwks_uri = config->jwks_uri;
    const std::string shown = core::MaskHeldSecrets(urlx::Redacted(jwks_uri));
    if (core::Error err = CheckKeySetAddress(jwks_uri, shown)) return err;
    auto keys_doc = Fetch(ctx, "public keys", jwks_uri, shown, true);
    if (!keys_doc.ok()) return keys_doc.error();
    auto keys = DecodeKeySet(*keys_doc);
    if (!keys.ok()) return Unmarshal("public keys", shown, keys.error().text());
    return keys;
  }

 private:
  // `why` may quote the document, a peer's words: masked.
  static core::Error Unmarshal(const std::string& what, const std::string& shown_url,
                               const std::string& why) {
    return core::New("cannot unmarshal " + what + " from '" + shown_url +
                     "', error: " + core::MaskHeldSecrets(why));
  }

  // Keys are taken only from the issuer's own host, over https.
  core::Error CheckKeySetAddress(const std::string& jwks_uri, const std::string& shown) const {
    auto keys = urlx::Parse(jwks_uri);
    auto issuer = urlx::Parse(address_);
    if (!keys.ok() || !issuer.ok() || keys->scheme != "https" || keys->host.empty() ||
        strx::ToLower(keys->host) != strx::ToLower(issuer->host) || !keys->userinfo.empty()) {
      return core::New("public keys address '" + shown +
                       "' is not an https address on the issuer's host");
    }
    return {};
  }

  // One GET of `url` (named `shown_url` in texts); only a 200 answer is used (an error page is no
  // document), and a redirect is followed only within the origin of `url`, so that a key set never
  // comes from another server than the one that was checked.
  core::Result<std::string> Fetch(const core::Context& ctx, const std::string& what,
                                  const std::string& url, const std::string& shown_url,
                                  bool url_from_peer) const {
    httpc::Request req = httpc::NewRequest(ctx, "GET", url);
    req.url_from_peer = url_from_peer;
    req.check_redirect = [url, shown_url](const std::string& to) -> core::Error {
      if (urlx::SameOrigin(url, to)) return {};
      // The address the peer named is its words: masked.
      return core::New("redirect to '" + core::MaskHeldSecrets(urlx::Redacted(to)) +
                       "' leaves the origin of '" + shown_url + "'");
    };
    auto resp = client_.Do(req);
    if (!resp.ok()) {
      return core::New("cannot fetch " + what + " from '" + shown_url +
                       "', error: " + resp.error().text());
    }
    const httpc::OwnedResponse owned(std::move(*resp));
    httpc::Response& r = *owned;
    if (r.status != 200) {
      return core::New("cannot fetch " + what + " from '" + shown_url +
                       "', error: unexpected status " + std::to_string(r.status));
    }
    auto body = httpc::ReadAllLimited(*r.body, json_converter::kMaxBytes);
    core::Error closed = r.body->Close();
    if (!body.ok()) {
      return core::New("cannot read " + what + " from '" + shown_url +
                       "', error: " + body.error().text());
    }
    if (closed) return closed;
    return body;
  }

  httpc::Client client_;
  std::string address_;
};

}  // namespace

std::shared_ptr<JwksLoader> NewStdJwksLoader(httpc::Client client, std::string address) {
  return std::make_shared<StdJwksLoader>(std::move(client), std::move(address));
}

}  // namespace idp_token
