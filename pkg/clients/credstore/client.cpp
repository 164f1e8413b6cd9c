/*
 * Reads one credential with its secret from the credential store. NewClient builds an endpoint for
 * <base>/v3/credentials with metrics and request info added to errors. GetCredential narrows it to
 * one id with include_secret=true, applies the caller's options and dispatches by status: 200 is
 * decoded into CredData, and 400 and 404 become the sentinels below. Other statuses are left to
 * the endpoint. The body is read up to a limit and wiped once parsed, on the failing paths too.
 */
#include "pkg/clients/credstore/client.h"

#include <nlohmann/json.hpp>

#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/clients/endpointmw/request_info_into_error.h"
#include "pkg/errorx/errorx.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/json_converter/parse.h"
#include "pkg/json_converter/rfc3339.h"
#include "pkg/logcore/context.h"

namespace credstore {

// Callers match these by identity; Fail wraps them without changing their text.
const core::Error kNotFound = core::New("credential not found");
const core::Error kBadRequest = core::New("bad request");

namespace {

// The sentinel with the status and the call stack of the answer that gave it; still the
// sentinel by identity, and its text alone.
endpoint::ResponseHandler Fail(const core::Error& sentinel) {
  // The sentinel is captured by value, so the handler does not depend on the caller's reference.
  return [sentinel](httpc::Response& resp) {
    return errorx::WithStack(httperr::New(
        httperr::kBehindForm,
        httperr::Exchange::Of(resp.status, resp.request.method, resp.request.url), sentinel));
  };
}

// Checks the content type and decodes the credential. The body holds the secret: it is wiped
// after parsing, and a body that does not parse is reported without the parser's message,
// which may quote the text it stopped at.
endpoint::ResponseHandler DecodeCredential(CredData* out) {
  endpoint::ResponseHandler check = endpoint::ExpectContentType("application/json", "utf-8");
  return [out, check](httpc::Response& resp) -> core::Error {
    if (core::Error e = check(resp)) return e;
    // The read stops at json_converter::kMaxBytes; a read error is wrapped with the decoding
    // prefix.
    auto body = httpc::ReadAllLimited(*resp.body, json_converter::kMaxBytes);
    if (!body.ok()) return core::Wrap(body.error(), "failed to decode response body");
    // CheckLimits rejects the text before parsing. The body is wiped on this return too, because
    // it may hold the secret.
    if (core::Error e = json_converter::CheckLimits(*body)) {
      core::Secret::WipeString(*body);
      return core::Wrap(e, "failed to decode response body");
    }
    auto parsed = json_converter::Parse(*body);
    core::Secret::WipeString(*body);
    if (!parsed.ok()) return core::New("failed to decode response body: malformed JSON");
    // DecodeCredData fills *out through the pointer taken when the handler was built; its error
    // gets the same prefix.
    return core::Wrap(DecodeCredData(*parsed, *out), "failed to decode response body");
  };
}

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(endpoint::Endpoint e) : e_(std::move(e)) {}

  core::Result<Credential> GetCredential(
      const core::Context& ctx, const std::string& id,
      const std::vector<CredentialGetOption>& options) const override {
    // The logger name "credstore" and the credential-id field mark this client's records; the
    // tests filter on that name.
    const logcore::Logger log =
        logcore::FromContext(ctx).Named("credstore").With({logcore::Str("credential-id", id)});
    log.Info("get credential");
    endpoint::Endpoint e =
        e_.WithJoinedNamedPath("*", {id}).WithQueryParameter("include_secret", {"true"});
    // Options run after the id and query are set, so they can change both.
    for (const auto& opt : options) e = opt(e);
    // Filled by the 200 handler through a pointer; it lives until the result is built.
    CredData data;
    core::Error err = e.With("GET")
                          .Case({200})
                          .Then({DecodeCredential(&data)})
                          .Case({400})
                          .Then({Fail(kBadRequest)})
                          .Case({404})
                          .Then({Fail(kNotFound)})
                          .PerformRequest(ctx);
    // On an error, any partly filled data is dropped.
    if (err) return err;
    // Only the internal id and the times are logged, never the secret.
    log.Info("credential got",
             {logcore::Str("internal-id", data.id),
              logcore::Str("created-at", json_converter::FormatRFC3339Nano(data.created_at)),
              logcore::Str("updated-at", json_converter::FormatRFC3339Nano(data.updated_at))});
    return Credential(id, std::move(data));
  }

 private:
  endpoint::Endpoint e_;
};

}  // namespace

std::shared_ptr<const Client> NewClient(const urlx::URL& base, httpc::Client http) {
  // The base is joined with v3/credentials first; per-call paths are added under it.
  endpoint::Endpoint e = endpoint::Endpoint(std::move(http), base)
                             .WithJoinedPath({"v3", "credentials"})
                             .WithWrap(endpointmetrics::NewEndpointWrap())
                             .WithAdvancedMiddleware(endpointmw::RequestInfoIntoError);
  return std::make_shared<const ClientImpl>(std::move(e));
}

}  // namespace credstore
