#include "pkg/http/httpmetrics/middleware.h"

namespace httpmetrics {

server::Middleware NewMiddleware(std::shared_ptr<Metrics> metrics, MiddlewareOptions options) {
  return [metrics, get = std::move(options.get_request_attributes)](server::Handler next) {
    return server::Handler([metrics, get, next = std::move(next)](server::Request& req) {
      RequestAttributes attrs = get ? get(req) : RequestAttributes{};
      // The server records every request's duration.
      attrs.exclude_from_duration_histogram = false;
      Metrics::Tracker t = metrics->Begin(attrs, req.method);
      // A thrown fault leaves the tracker unfinished: its destructor counts "(panic)".
      server::Response resp = next(req);
      t.Finish(Outcome::kStatus, resp.takeover ? 0 : resp.status);
      return resp;
    });
  };
}

}  // namespace httpmetrics
