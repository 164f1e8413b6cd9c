/*
 * Builds the cluster hub for the units under test from a fake cluster's environment. The hub gets
 * the environment's hub plus two factories: one makes a Prometheus client that the tests never
 * query, the other gives back the panel.
 */
#include "testing/clusterfake/zarnvelt_hub.h"

#include "connector/internal/httpcx/client_builder.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/clocking/clock.h"
#include "pkg/urlx/url.h"

namespace clusterfake {

std::shared_ptr<zarnvelt::Hub> NewZarnVeltHub(const HubEnv& env) {
  // Copied so that the panel factory holds its own panel by value and does not refer back to `env`
  // after this call returns.
  webcp::API panel = env.panel;
  return std::make_shared<zarnvelt::hub>(
      env.hub,
      [] {
        return prometheus::NewAPI(*urlx::Parse("http://127.0.0.1:9/"),
                                  httpcx::ClientBuilder(clocking::Real()).Build());
      },
      [panel] { return panel; });
}

}  // namespace clusterfake
