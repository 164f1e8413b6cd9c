/*
 * Connects endpoints to HTTP client metrics through the request context. An endpoint wrap adds a
 * producer middleware that copies the attributes already in the context, applies a patch and
 * passes the changed context on to the request. The client middleware later reads them back from
 * the request's context when it records the call. A context without attributes yields default
 * attributes.
 */
#include "pkg/clients/endpointmetrics/endpointmetrics.h"

#include "pkg/http/httpmetrics/round_tripper.h"

namespace endpointmetrics {

namespace {
const core::ContextKey<httpmetrics::RequestAttributes> kAttributesKey{};
}

Metrics New(Options options) {
  return Metrics(httpmetrics::New(options.ns, options.module, "client"));
}

httpmetrics::RequestAttributes FromContext(const core::Context& ctx) {
  const auto* a = ctx.Value(kAttributesKey);
  return a ? *a : httpmetrics::RequestAttributes{};
}

core::Context WithAttributes(const core::Context& ctx, httpmetrics::RequestAttributes attrs) {
  return core::WithValue(ctx, kAttributesKey, std::move(attrs));
}

httpc::MiddlewareFunc NewMiddleware(const Metrics& metrics) {
  httpmetrics::RoundTripperWrapperOptions o;
  o.get_request_attributes = [](const httpc::Request& req) { return FromContext(req.ctx); };
  return httpmetrics::NewRoundTripperWrapper(metrics.Collector(), o);
}

endpoint::EndpointWrap RequestAttributesPatch(AttributesPatch patch) {
  return [patch](const endpoint::Endpoint& e) {
    endpoint::ProducerMiddleware mw = [patch](endpoint::RequestProducer next) {
      return endpoint::RequestProducer(
          [patch, next](const core::Context& ctx) -> core::Result<httpc::Request> {
            httpmetrics::RequestAttributes a = FromContext(ctx);
            patch(a);
            // The patch builds on attributes set by outer producers, since it starts from the
            // incoming context's copy.
            return next(WithAttributes(ctx, std::move(a)));
          });
    };
    // Appended after the endpoint's existing middlewares, so it runs inside those added earlier.
    return e.WithMiddleware({mw});
  };
}

endpoint::EndpointWrap NewEndpointWrap() {
  return [](const endpoint::Endpoint& e) {
    // The name is read when PerformRequest applies the wraps, so it includes every join made
    // before the call, not only those made before WithWrap.
    std::string name = e.Name();
    return RequestAttributesPatch([name](httpmetrics::RequestAttributes& a) { a.endpoint = name; })(
        e);
  };
}

endpoint::EndpointWrap ExcludeFromDurationHistogram(bool flag) {
  return RequestAttributesPatch(
      [flag](httpmetrics::RequestAttributes& a) { a.exclude_from_duration_histogram = flag; });
}

}  // namespace endpointmetrics
