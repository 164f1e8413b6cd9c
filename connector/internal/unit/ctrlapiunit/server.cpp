#include "connector/internal/unit/ctrlapiunit/server.h"

#include <chrono>

#include "connector/internal/unit/ctrlapiunit/socket.h"
#include "pkg/http/httpmetrics/metrics.h"
#include "pkg/http/httpmetrics/middleware.h"
#include "pkg/http/middlewares/mwlog/mwlog.h"
#include "pkg/http/middlewares/mwreqid/mwreqid.h"
#include "pkg/http/server/metrics.h"
#include "pkg/http/server/server.h"
#include "pkg/logcore/context.h"
#include "pkg/scribe/composite_collector.h"

namespace ctrlapiunit {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCtrlBodyLimit = 64 * 1024;
// Handlers block (database, cloud, reconcilers): each runs on a worker of its own.
constexpr std::size_t kCtrlMaxWorkers = 32;

httpmetrics::RequestAttributes getRequestAttributes(const server::Request& r) {
  httpmetrics::RequestAttributes a;
  a.endpoint = r.route.empty() ? "(other)" : r.route;
  return a;
}

}  // namespace

core::Result<jobx::Created> newServerOnUnixSocket(const std::string& path,
                                                  const std::vector<route>& routes,
                                                  const scribe::Registrar& registrar,
                                                  logcore::Logger log) {
  server::Router router;
  mountRoutes(router, routes);
  auto request_metrics = httpmetrics::New("", "ctrl-api", "server");
  router.Use(mwreqid::NewMiddleware());
  router.Use(mwlog::NewMiddleware(log));
  router.Use(httpmetrics::NewMiddleware(request_metrics, {getRequestAttributes}));

  if (core::Error err = prepareSocketDirectory(path)) return err;
  auto listener = createUnixSocket(path);
  if (!listener.ok()) return core::Wrap(listener.error(), "failed to create unix socket");
  // Owner-only since it was bound; set again so that the mode does not hang on the umask.
  if (core::Error err = listener->Chmod(0600)) {
    listener->Close();
    return core::Wrap(err, "failed to set socket permissions");
  }

  server::Options opts;
  // A request arrives whole within seconds or not at all (its body is at most 64 KiB, sent over
  // a local socket): a client that drips it cannot hold a connection for long. At the cap, the
  // connection that has waited longest, idle between requests or stuck in a partial request,
  // makes room for a new one; one whose request may be waiting unread never does (the new one
  // is answered 503 then). A client that half-closes after its request is answered; one that
  // closes ends its request's context.
  opts.timeouts.read_header = 5s;
  opts.timeouts.read_request = 10s;
  opts.timeouts.idle = 60s;
  opts.timeouts.write = 30s;
  opts.body_limit = kCtrlBodyLimit;
  opts.max_connections = kCtrlMaxConnections;
  opts.max_workers = kCtrlMaxWorkers;
  opts.metrics = std::make_shared<server::Metrics>("ctrl-api");
  auto collector = scribe::NamedCollector(
      "http-server-ctrl-api",
      std::make_shared<scribe::CompositeCollector>(
          std::vector<std::shared_ptr<scribe::Collector>>{request_metrics, opts.metrics}));
  auto srv = std::make_shared<server::Server>(std::move(*listener), router.ToHandler(), opts);
  if (core::Error err = registrar.Register(collector)) {
    srv->Close();
    return core::Wrap(err, "failed to register server metrics");
  }

  jobx::Created out;
  out.job = [srv](const core::Context& ctx) -> core::Error {
    logcore::FromContext(ctx).Info("ctrl-api server started",
                                   {logcore::Str("address", srv->address())});
    return srv->Serve(ctx);
  };
  out.closer = [srv, registrar, collector]() -> core::Error {
    // Closing removes the socket file, when it is still the one this server bound.
    srv->Close();
    registrar.Unregister(collector);
    return {};
  };
  return out;
}

}  // namespace ctrlapiunit
