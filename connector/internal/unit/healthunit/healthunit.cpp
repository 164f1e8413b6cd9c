/*
 * Builds the health server's job factory. The config and registrar are copied into the closure,
 * and each call builds a router holding only the readiness route, then hands it to
 * metricsunit::NewServerJob under the name "health".
 */
#include "connector/internal/unit/healthunit/healthunit.h"

#include "connector/internal/unit/metricsunit/server.h"
#include "pkg/http/server/router.h"
#include "pkg/logcore/context.h"

namespace healthunit {

jobx::JobFactory NewFactory(const unitenv::Env& env) {
  const config::MonitoringHTTPConfig http = env.Config().health.http;
  const scribe::Registrar registrar = env.Registrar();
  return jobx::JobFactory::Fn(
      [http, registrar](const core::Context&) -> core::Result<jobx::Created> {
        server::Router router;
        // The handler ignores the request and returns a default Response with its status set to
        // 200.
        router.Handle("GET", "/readiness", [](server::Request&) {
          server::Response r;
          r.status = 200;
          return r;
        });
        return metricsunit::NewServerJob("health", http, router.ToHandler(), {}, registrar);
      });
}

}  // namespace healthunit
