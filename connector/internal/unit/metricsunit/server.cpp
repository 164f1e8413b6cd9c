#include "connector/internal/unit/metricsunit/server.h"

#include <prometheus/text_serializer.h>

#include <chrono>

#include "pkg/http/server/server.h"
#include "pkg/logcore/context.h"

namespace metricsunit {

namespace {
constexpr std::size_t kRequestLimit = 16 * 1024;
constexpr auto kSilentGrace = std::chrono::seconds(1);
}  // namespace

core::Result<jobx::Created> NewServerJob(const std::string& name,
                                         const config::MonitoringHTTPConfig& http,
                                         server::Handler handler, std::vector<logcore::Field> extra,
                                         const scribe::Registrar& registrar) {
  auto listener = server::ListenTcp(http.address);
  if (!listener.ok()) {
    // The listener's error reads "failed to listen on <address>: <reason>".
    core::Error err = listener.error();
    core::Error reason = err.Unwrap() ? err.Unwrap() : err;
    return core::WithCause(name + ": failed to listen on " + http.address + ": " + reason.text(),
                           reason);
  }
  const config::MonitoringHTTPTimeoutConfig t = http.timeouts.WithDefaults();
  server::Options opts;
  opts.timeouts.read_header = t.read.header;
  opts.timeouts.read_request = t.read.request;
  opts.timeouts.write = t.write;
  opts.timeouts.idle = t.idle;
  // A monitoring port: many cheap connections (scrapers, probes, balancers that hold idle
  // sockets; at the cap the longest idle one makes room), small requests without bodies. The
  // limits bound what all connections together can buffer: 512 x (16 KiB + 16 KiB) = 16 MiB
  // (the server takes as much for headers as for the body).
  opts.max_connections = kMaxConnections;
  // Probes and scrapers send their request as soon as they connect: once connections that have
  // sent nothing fill their share, the one silent for longest makes room after a second, so
  // that a flood of them delays readiness by about that much at most.
  opts.silent_grace = kSilentGrace;
  opts.body_limit = kRequestLimit;
  // Readiness answers a constant and the metrics are read from memory (and /proc): both answer
  // at once, so they run on the server's I/O thread.
  opts.handler_blocks = false;
  opts.metrics = std::make_shared<server::Metrics>(name);
  if (core::Error err = registrar.Register(opts.metrics)) {
    return core::Wrap(err, name + ": failed to register server metrics");
  }
  // The server is shared by the job and the closer; the closer may run without the job.
  auto srv = std::make_shared<server::Server>(std::move(*listener), std::move(handler), opts);
  jobx::Created out;
  out.job = [srv, name, extra = std::move(extra)](const core::Context& ctx) -> core::Error {
    std::vector<logcore::Field> fields = {logcore::Str("address", srv->address())};
    fields.insert(fields.end(), extra.begin(), extra.end());
    logcore::FromContext(ctx).Info(name + " server started", std::move(fields));
    if (core::Error err = srv->Serve(ctx)) {
      return core::Wrap(err, name + ": failed to run http server");
    }
    return {};
  };
  out.closer = [srv, registrar, metrics = opts.metrics]() -> core::Error {
    srv->Close();
    registrar.Unregister(metrics);
    return {};
  };
  return out;
}

jobx::JobFactory NewFactory(const unitenv::Env& env) {
  const config::MonitoringHTTPConfig http = env.Config().metrics.http;
  const scribe::Registrar& registrar = env.Registrar();
  auto gatherer = registrar.Gatherer();
  std::string ns = registrar.Namespace();
  return jobx::JobFactory::Fn(
      [http, gatherer, ns, registrar](const core::Context&) -> core::Result<jobx::Created> {
        server::Handler expose = [gatherer](server::Request&) {
          server::Response r;
          r.status = 200;
          r.headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
          r.body = prometheus::TextSerializer().Serialize(gatherer->Collect());
          return r;
        };
        return NewServerJob("metrics", http, std::move(expose), {logcore::Str("namespace", ns)},
                            registrar);
      });
}

}  // namespace metricsunit
