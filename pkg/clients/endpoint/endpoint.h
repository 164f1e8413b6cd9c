// Endpoint: an immutable REST endpoint (HTTP client, URL, metric name, per-endpoint
// transformations); Performer: one call on it (method, body, handlers by status).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/client.h"
#include "pkg/urlx/query.h"
#include "pkg/urlx/url.h"

namespace endpoint {

using RequestProducer = std::function<core::Result<httpc::Request>(const core::Context&)>;
using ResponseConsumer = std::function<core::Error(const core::Context&, httpc::Response&)>;
using Call = std::function<core::Error(const core::Context&)>;
using Job = std::function<Call(RequestProducer, ResponseConsumer)>;
using ProducerMiddleware = std::function<RequestProducer(RequestProducer)>;
using MiddlewareList = std::vector<ProducerMiddleware>;
using AdvancedMiddleware = std::function<Job(Job)>;
using AdvancedMiddlewareList = std::vector<AdvancedMiddleware>;
using ResponseHandler = std::function<core::Error(httpc::Response&)>;
using ResponseProcessFuncList = std::vector<ResponseHandler>;

class Endpoint;
class Performer;
class PerformerCase;
using EndpointWrap = std::function<Endpoint(const Endpoint&)>;

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(httpc::Client http, urlx::URL url) : http_(std::move(http)), u_(std::move(url)) {}

  const std::string& Name() const { return name_; }
  const urlx::URL& URL() const { return u_; }
  const httpc::Client& Client() const { return http_; }

  Endpoint WithURL(urlx::URL url) const;
  // The segments appended to the URL's path, each escaped as exactly one segment; the metric
  // name gets their path join. A segment that is "", "." or ".." leaves the URL as it was and
  // makes every call of the endpoint fail before anything is sent.
  Endpoint WithJoinedPath(const std::vector<std::string>& segments) const;
  // As WithJoinedPath; the metric name gets `name` appended.
  Endpoint WithJoinedNamedPath(const std::string& name,
                               const std::vector<std::string>& segments) const;
  Endpoint WithQuery(const std::function<void(urlx::Values&)>& edit) const;
  // The key set to the values in their order; removed when there are none.
  Endpoint WithQueryParameter(const std::string& key, std::vector<std::string> values) const;
  Endpoint WithMiddleware(MiddlewareList mws) const;
  Endpoint WithAdvancedMiddleware(AdvancedMiddleware mw) const;
  Endpoint WithWrap(EndpointWrap wrap) const;

  Performer With(std::string method) const;

 private:
  friend class Performer;
  httpc::Client http_;
  urlx::URL u_;
  core::Error url_err_;  // the first refused path segment
  std::string name_;
  std::vector<EndpointWrap> wrap_;
  AdvancedMiddlewareList mws_;
  ResponseProcessFuncList rsp_;
};

class Performer {
 public:
  // The body is the JSON encoding of `value`, made when the call starts; content type JSON.
  Performer RequestBodyJSON(nlohmann::json value) const;
  // As RequestBodyJSON, but the keys keep their insertion order, for peers that expect exact bytes.
  Performer RequestBodyOrderedJSON(nlohmann::ordered_json value) const;
  PerformerCase Case(std::vector<int> codes) const;
  Performer Default(ResponseHandler handler) const;

  core::Error PerformRequest(const core::Context& ctx) const;

 private:
  friend class Endpoint;
  friend class PerformerCase;
  Endpoint e_;
  std::string method_;
  std::shared_ptr<const nlohmann::json> body_json_;
  std::shared_ptr<const nlohmann::ordered_json> body_ordered_json_;
  std::string request_content_type_;
  std::map<int, std::vector<ResponseHandler>> handlers_;
  ResponseHandler default_handler_;
};

class PerformerCase {
 public:
  // The performer with the handlers appended to the list of each status.
  Performer Then(std::vector<ResponseHandler> handlers) const;

 private:
  friend class Performer;
  PerformerCase(Performer p, std::vector<int> codes) : p_(std::move(p)), codes_(std::move(codes)) {}
  Performer p_;
  std::vector<int> codes_;
};

// Accepts a response without Content-Type or with media type `media_type` and, when it names
// one, exactly the charset `charset`.
ResponseHandler ExpectContentType(std::string media_type, std::string charset);

// The default handler: a 4xx/5xx body that decodes as a domain error gives httperr::Wrap over
// it; anything else httperr::UnexpectedStatus.
core::Error UnexpectedStatus(httpc::Response& resp);

}  // namespace endpoint
