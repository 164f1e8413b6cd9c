#include "pkg/clients/prometheus/api.h"

#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/json_converter/parse.h"

namespace prometheus {

namespace {

// Prometheus refuses a query it cannot run (400 bad_data, 422 execution, 503 timeout or
// unavailable, ...) with its error envelope, whose text says why; such an answer keeps its
// status and gets that text. Any other answer is judged by the endpoint layer as it came.
core::Error RefusedQuery(httpc::Response& resp) {
  auto body = httpc::ReadAllLimited(*resp.body, json_converter::kMaxBytes);
  httpc::Release(resp);  // read or failed: what is kept below is all that is needed
  if (!body.ok()) return httperr::UnexpectedStatus(resp.status);
  if (std::optional<std::string> refusal = DecodeRefusal(*body)) {
    return httperr::Wrap(resp.status, core::New(std::move(*refusal)));
  }
  resp.body = httpc::MakeBytesBody(std::move(*body));
  return endpoint::UnexpectedStatus(resp);
}

}  // namespace

API NewAPI(const urlx::URL& base, httpc::Client http) {
  urlx::URL b = base;
  if (b.path.empty() || b.path.back() != '/') b.path += '/';
  urlx::URL ref;
  ref.path = "api/v1/";
  return API(endpoint::Endpoint(std::move(http), b.ResolveReference(ref)));
}

QueryLink API::Query(const std::string& promql) const {
  return QueryLink(root_.WithJoinedPath({"query"}).WithQueryParameter("query", {promql}));
}

core::Result<QueryResult> QueryLink::Get(const core::Context& ctx) const {
  std::optional<core::Result<QueryResult>> out;
  endpoint::ResponseHandler check = endpoint::ExpectContentType("application/json", "utf-8");
  core::Error err =
      e_.With("GET")
          .Case({200})
          .Then({check,
                 [&out](httpc::Response& resp) -> core::Error {
                   auto body = httpc::ReadAllLimited(*resp.body, json_converter::kMaxBytes);
                   if (!body.ok()) {
                     return core::Wrap(body.error(), "failed to decode response body");
                   }
                   out = DecodeResponse(*body);
                   return out->error();
                 }})
          .Default(RefusedQuery)
          .PerformRequest(ctx);
  if (err) return err;
  if (!out) return core::New("prometheus query gave no answer");
  return std::move(*out);
}

}  // namespace prometheus
