/*
 * Implements the management service client over a REST client. Each operation builds a path below
 * the base URL, encodes its record as an ordered JSON body and sends it through the private Call,
 * which adds the idempotency header only when a key is given. A decoded answer is returned only
 * when the call succeeded; any error from the REST client comes back wrapped in an
 * operation-specific message. Usage updates add one step: a successful call whose answer items
 * carry errors becomes a failure that joins those errors. New wires the class to a base URL, and
 * NewAuthorized stacks REST over JSON over a token-adding HTTP client.
 */
#include "connector/service/client/zarn_velt_service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/clients/authorized_http_client/authorized_http_client.h"
#include "pkg/clients/json_client/json_client.h"
#include "pkg/clients/rest_client/target.h"
#include "pkg/jsonrec/record.h"

namespace client {

namespace {

// Ordered JSON keeps the record's key order, so the body's keys come out in field order, as the
// records test checks byte for byte.
template <class T>
std::shared_ptr<const nlohmann::ordered_json> Body(const T& value) {
  return std::make_shared<const nlohmann::ordered_json>(jsonrec::Encode(value));
}

// The errors of the answer's items, in answer order; none when every item was accepted.
core::Error ItemErrors(const UsagesUpdateResponse& resp) {
  std::vector<core::Error> errs;
  // Items without an error are skipped, and each refused item becomes its own error, so the joined
  // result holds one error per refusal.
  for (const auto& item : resp.items) {
    if (!item.error) continue;
    // For tenant t1, item storage, code C and message m this gives "tenant_id=t1,
    // offering_item=storage, error_code=C, error_message=m". The item error's domain and debug
    // fields are not included.
    errs.push_back(core::New(
        fmt::format("tenant_id={}, offering_item={}, error_code={}, error_message={}",
                    item.tenant_id, item.offering_item, item.error->code, item.error->message)));
  }
  return core::Join(std::move(errs));
}

class RestZarnVeltService final : public ZarnVeltService {
 public:
  RestZarnVeltService(std::string base_url, rest_client::ClientPtr rest)
      : base_(std::move(base_url)), rest_(std::move(rest)) {}

  core::Result<UsagesUpdateResponse> UpdateUsages(
      const core::Context& ctx, const uuidx::UUID& registration_id,
      const std::vector<UsagesUpdateRequestItem>& items) const override {
    // The same prefix wraps both a failed call and a set of refused items, so callers see one
    // message for either kind of failure.
    constexpr const char* kFailed = "failed to update tenants usages";
    UsagesUpdateResponse resp;
    auto out = Call(ctx, "PUT", "/registrations/" + registration_id.String() + "/usages",
                    Body(UsagesUpdateRequest{items}), rest_client::Into(&resp));
    // A true Error means the call failed, and then resp is not returned.
    if (out) return core::Wrap(out, kFailed);
    // Reached only after the call succeeded. Even then, any refused item fails the whole update,
    // and the accepted items' answers are dropped with it.
    if (core::Error items_failed = ItemErrors(resp)) return core::Wrap(items_failed, kFailed);
    return resp;
  }

  core::Result<RedeployVAResponse> RedeployVA(const core::Context& ctx, const uuidx::UUID& infra_id,
                                              const std::string& tenant_uuid,
                                              const std::string& idempotency_key) const override {
    RedeployVAResponse resp;
    auto out =
        Call(ctx, "POST", "/infras/" + infra_id.String() + "/va/redeploy",
             Body(InfraProvisionRequest{tenant_uuid}), rest_client::Into(&resp), idempotency_key);
    if (out) return core::Wrap(out, "failed to redeploy VA");
    return resp;
  }

  core::Result<ClusterRegistration> RegisterCluster(
      const core::Context& ctx, const RegistrationSpec& registration,
      const std::string& idempotency_key) const override {
    ClusterRegistration resp;
    // The spec is sent as given, without Validate; the tests send an empty cluster name this way.
    auto out = Call(ctx, "POST", "/registrations", Body(registration), rest_client::Into(&resp),
                    idempotency_key);
    if (out) return core::Wrap(out, "failed to register cluster");
    return resp;
  }

  core::Error UnRegisterCluster(const core::Context& ctx,
                                const uuidx::UUID& registration_id) const override {
    return core::Wrap(
        Call(ctx, "DELETE", "/registrations/" + registration_id.String(), nullptr, {}),
        "failed to unregister the cluster");
  }

  core::Error UpdateCluster(const core::Context& ctx, const uuidx::UUID& registration_id,
                            const ClusterSpec& cluster) const override {
    return core::Wrap(
        Call(ctx, "PATCH", "/registrations/" + registration_id.String(), Body(cluster), {}),
        "failed to update cluster");
  }

  core::Result<IDPClientCredentials> UpdateClusterIDP(
      const core::Context& ctx, const uuidx::UUID& registration_id,
      const UpdateClusterIDPArgs& args) const override {
    IDPClientCredentials resp;
    auto out = Call(ctx, "POST", "/registrations/" + registration_id.String() + "/idp", Body(args),
                    rest_client::Into(&resp));
    if (out) return core::Wrap(out, "failed to register idp client");
    return resp;
  }

 private:
  // Builds one request under the caller's context at base_ + path. The key defaults to empty,
  // which sends no idempotency header, as for the usage, update, IDP and delete calls. Only the
  // response's error is kept; the answer reaches the caller through target.
  core::Error Call(const core::Context& ctx, std::string method, const std::string& path,
                   std::shared_ptr<const nlohmann::ordered_json> body,
                   const rest_client::Target& target,
                   const std::string& idempotency_key = {}) const {
    rest_client::Request req;
    req.context = ctx;
    req.method = std::move(method);
    req.url = base_ + path;
    req.body = std::move(body);
    if (!idempotency_key.empty()) req.header.Set(kIdempotencyKeyHeader, idempotency_key);
    return rest_->Do(req, target).err;
  }

  // Already includes the service path when built by NewAuthorized, so each operation's path starts
  // at "/registrations" or "/infras".
  std::string base_;
  rest_client::ClientPtr rest_;
};

}  // namespace

ZarnVeltServicePtr New(std::string base_url, rest_client::ClientPtr rest) {
  return std::make_shared<RestZarnVeltService>(std::move(base_url), std::move(rest));
}

ZarnVeltServicePtr NewAuthorized(const std::string& datacenter_url, http_client::ClientPtr http,
                                 authorized_http_client::TokenProviderPtr provider) {
  return New(datacenter_url + std::string(kBasePath),
             rest_client::New(json_client::New(
                 authorized_http_client::New(std::move(http), std::move(provider)))));
}

}  // namespace client
