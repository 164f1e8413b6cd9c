#include "connector/internal/unit/healthunit/healthunit.h"

#include "connector/internal/logx/context.h"
#include "connector/internal/unit/metricsunit/server.h"
#include "pkg/http/server/router.h"

namespace healthunit {

zvcapp::JobFactory NewFactory(const zvcapp::Domain& env) {
  const config::MonitoringHTTPConfig http = env.Config().health.http;
  return zvcapp::JobFactory::Fn([http](const core::Context&) -> core::Result<zvcapp::JobAndCloser> {
    server::Router router;
    router.Handle("GET", "/readiness", [](server::Request&) {
      server::Response r;
      r.status = 200;
      return r;
    });
    return metricsunit::NewServerJob("health", http, router.ToHandler(), {});
  });
}

}  // namespace healthunit
