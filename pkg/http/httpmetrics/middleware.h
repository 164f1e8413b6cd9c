// Server side: a middleware that counts every request its handler answers in the metrics'
// families. A handler that throws is counted with status "(panic)" and the exception goes on
// to the outer recovery unchanged.
//   auto m = httpmetrics::New("", "ctrl-api", "server");
//   router.Use(httpmetrics::NewMiddleware(m, {[](const server::Request& r) {
//     return httpmetrics::RequestAttributes{.endpoint = r.route.empty() ? "(other)" : r.route};
//   }}));
#pragma once

#include <functional>
#include <memory>

#include "pkg/http/httpmetrics/metrics.h"
#include "pkg/http/server/handler.h"

namespace httpmetrics {

using ServerAttributesGetFunc = std::function<RequestAttributes(const server::Request&)>;

struct MiddlewareOptions {
  // None: empty attributes.
  ServerAttributesGetFunc get_request_attributes;
};

server::Middleware NewMiddleware(std::shared_ptr<Metrics> metrics, MiddlewareOptions options);

}  // namespace httpmetrics
