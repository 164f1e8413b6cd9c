// Client side: a wrapper around an outbound HTTP sender that counts every request in the
// metrics' families. A transport error is counted with status "(error)", a fault (exception)
// with "(panic)" and then rethrown; responses and errors pass through unchanged.
//   auto m = httpmetrics::New("", "openstack", "client");
//   registrar.MustRegister({m});
//   builder.WithMiddleware(httpmetrics::NewRoundTripperWrapper(m, {}));
#pragma once

#include <functional>
#include <memory>

#include "pkg/http/httpc/middleware.h"
#include "pkg/http/httpmetrics/metrics.h"

namespace httpmetrics {

using RoundTripperFunc = httpc::Sender;
using RoundTripperWrapper = httpc::MiddlewareFunc;
using ClientAttributesGetFunc = std::function<RequestAttributes(const httpc::Request&)>;

struct RoundTripperWrapperOptions {
  // None: empty attributes.
  ClientAttributesGetFunc get_request_attributes;
};

RoundTripperWrapper NewRoundTripperWrapper(std::shared_ptr<Metrics> metrics,
                                           RoundTripperWrapperOptions options);

}  // namespace httpmetrics
