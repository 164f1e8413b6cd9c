// Client HTTP metrics labelled per endpoint: the request attributes travel in the request's
// context, set by endpoint wraps.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/http/httpmetrics/metrics.h"

namespace endpointmetrics {

struct Options {
  std::string ns;
  std::string module = "*";
};

// The client metrics of one module (side "client").
class Metrics {
 public:
  explicit Metrics(std::shared_ptr<httpmetrics::Metrics> http) : http_(std::move(http)) {}
  Metrics WithGroup(std::string group) const { return Metrics(http_->WithGroup(std::move(group))); }
  // The collector to register.
  const std::shared_ptr<httpmetrics::Metrics>& Collector() const { return http_; }
  std::string String() const { return http_->String(); }

 private:
  std::shared_ptr<httpmetrics::Metrics> http_;
};

Metrics New(Options options = {});

// The attributes a context carries (empty when none).
httpmetrics::RequestAttributes FromContext(const core::Context& ctx);
core::Context WithAttributes(const core::Context& ctx, httpmetrics::RequestAttributes attrs);

// The client wrapper whose attributes come from the request's context.
httpc::MiddlewareFunc NewMiddleware(const Metrics& metrics);

using AttributesPatch = std::function<void(httpmetrics::RequestAttributes&)>;
endpoint::EndpointWrap RequestAttributesPatch(AttributesPatch patch);
// Measures each call under the endpoint's name, taken when the call starts.
endpoint::EndpointWrap NewEndpointWrap();
endpoint::EndpointWrap ExcludeFromDurationHistogram(bool flag);

}  // namespace endpointmetrics
