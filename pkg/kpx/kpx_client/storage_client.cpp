/*
 * Implements the storage client's identity-provider calls under one domain: list, fetch, create,
 * update and delete. Each call builds its route with IdpPath, which escapes the identifiers, then
 * runs it through execute with an optional JSON body and a decoder whose errors carry no body
 * excerpt. Any failure, a bad identifier included, is wrapped in the call's own message. Create
 * and update send the body NewIDPRequest builds from the settings.
 */
#include "pkg/kpx/kpx_client/storage_client.h"

#include "pkg/kpx/kpx_client/quiet_decode.h"
#include "pkg/urlx/path.h"

namespace kpx_client {

namespace {

// "/api/v2/domains/<d>/idp/", then "<i>" and a "/" when `idp_id` is given, each identifier
// escaped as one path segment so that no identifier can change the route.
core::Result<std::string> IdpPath(const std::string& domain_id, const std::string* idp_id,
                                  bool slash) {
  // An identifier the escaper refuses stops the call before any request is made.
  auto d = urlx::EscapePathSegment(domain_id);
  if (!d.ok()) return core::Wrap(d.error(), "invalid domain id");
  std::string path = "/api/v2/domains/" + *d + "/idp/";
  if (idp_id) {
    auto i = urlx::EscapePathSegment(*idp_id);
    if (!i.ok()) return core::Wrap(i.error(), "invalid IDP id");
    path += *i;
    // The slash matters only with an IdP id. For example, domain "d1" and IdP "i1" give
    // ".../d1/idp/i1" for a fetch and ".../d1/idp/i1/" for an update or a delete; the list and
    // create routes end at ".../d1/idp/".
    if (slash) path += "/";
  }
  return path;
}

// Runs one call and wraps its failure, a missing session too, in `what`.
template <class Call>
core::Error Wrapped(const char* what, Call call) {
  return core::Wrap(call(), what);
}

}  // namespace

// send_empty_mapping stays false, so an empty mapping in the settings is never sent, and an update
// made through this function keeps the panel's rules.
KPXIDPRequest NewIDPRequest(const IDPParams& p) {
  KPXIDPRequest r;
  r.params = p;
  r.response_type = "code";
  return r;
}

core::Result<std::vector<KPXIDPResponse>> KPXStorageClient::Idps(
    const core::Context& ctx, const std::string& domain_id) const {
  KPXIDPListResponse list;
  core::Error err = Wrapped("failed to fetch IDPs", [&]() -> core::Error {
    auto path = IdpPath(domain_id, nullptr, false);
    if (!path.ok()) return path.error();
    return execute(ctx, "GET", *path, nullptr, QuietInto(&list));
  });
  if (err) return err;
  // Only the "data" entries are returned; every other key of the list answer has already been
  // dropped by decoding.
  return std::move(list.data);
}

core::Result<KPXIDPResponse> KPXStorageClient::Idp(const core::Context& ctx,
                                                   const std::string& domain_id,
                                                   const std::string& idp_id) const {
  KPXIDPResponse idp;
  core::Error err = Wrapped("failed to fetch IDP details", [&]() -> core::Error {
    auto path = IdpPath(domain_id, &idp_id, false);
    if (!path.ok()) return path.error();
    return execute(ctx, "GET", *path, nullptr, QuietInto(&idp));
  });
  if (err) return err;
  return idp;
}

core::Result<KPXIDPResponse> KPXStorageClient::CreateIdp(const core::Context& ctx,
                                                         const std::string& domain_id,
                                                         const IDPParams& params) const {
  KPXIDPResponse idp;
  core::Error err = Wrapped("failed to create IDP", [&]() -> core::Error {
    auto path = IdpPath(domain_id, nullptr, false);
    if (!path.ok()) return path.error();
    // The request converts to ordered_json through its to_json, so the body's keys follow the
    // field-table order and empty fields are left out.
    auto body = std::make_shared<const nlohmann::ordered_json>(NewIDPRequest(params));
    return execute(ctx, "POST", *path, std::move(body), QuietInto(&idp));
  });
  if (err) return err;
  return idp;
}

core::Result<KPXIDPResponse> KPXStorageClient::UpdateIdp(const core::Context& ctx,
                                                         const std::string& domain_id,
                                                         const std::string& idp_id,
                                                         const IDPParams& params) const {
  KPXIDPResponse idp;
  core::Error err = Wrapped("failed to update IDP", [&]() -> core::Error {
    auto path = IdpPath(domain_id, &idp_id, true);
    if (!path.ok()) return path.error();
    auto body = std::make_shared<const nlohmann::ordered_json>(NewIDPRequest(params));
    // PATCH with the fields left out: the panel keeps its own values for every setting that holds
    // the empty value.
    return execute(ctx, "PATCH", *path, std::move(body), QuietInto(&idp));
  });
  if (err) return err;
  return idp;
}

core::Error KPXStorageClient::DeleteIdp(const core::Context& ctx, const std::string& domain_id,
                                        const std::string& idp_id) const {
  return Wrapped("failed to delete IDP", [&]() -> core::Error {
    auto path = IdpPath(domain_id, &idp_id, true);
    if (!path.ok()) return path.error();
    // No decoder is given, so the delete answer's body is not read into any record.
    return execute(ctx, "DELETE", *path, nullptr, nullptr);
  });
}

core::Result<KPXStorageClient> NewKPXStorageClient(const app_info::AppInfo& app,
                                                   std::string_view address,
                                                   const StorageClientOptions& options) {
  // A failure to build the client is returned as it is, without wrapping.
  auto client =
      NewKPXClient(address, NewHTTPClientForKPX(app, options.tls, options.clock), options.port);
  if (!client.ok()) return client.error();
  return KPXStorageClient(std::move(*client));
}

}  // namespace kpx_client
