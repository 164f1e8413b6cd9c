/*
 * Assembles the cluster hub. Both addresses are parsed first, so a malformed one stops the start
 * before any login. setupOpenstack then logs in, while the Prometheus and panel clients are left
 * as constructors that build on each call. Each constructor captures its own builder copy, with
 * that service's metrics wrapper over the shared builder. The OpenStack client's close is the only
 * close handed back.
 */
#include "connector/internal/unit/rootunit/setup_zarn_velt.h"

#include "connector/internal/unit/rootunit/parse_address.h"
#include "connector/internal/unit/rootunit/setup_openstack.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/token_getter.h"
#include "pkg/http/httpmetrics/round_tripper.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/redact.h"
#include "pkg/urlx/url.h"

namespace rootunit {

namespace {

// Each call of the returned constructor builds a new login client, session source and API client,
// so every API made this way logs in and holds a session of its own. The captured copies of the
// builder, URL and credentials do not depend on the config living on.
zarnvelt::WebCPConstructor NewWebCP(const httpcx::ClientBuilder& panel, const urlx::URL& url,
                                    const config::ZarnVeltClusterConfig& cluster) {
  return [panel, url, username = cluster.username, password = cluster.password] {
    httpc::Client login = panel.WithNoRepeat().Build();
    token::Getter sessions = webcp::NewTokenGetter(login, url, username, password, panel.clock());
    httpcx::ClientBuilder api = panel;
    // The API client gets repeat options only if the builder has them. Those options are copied
    // before `need_to_repeat` is replaced, so the builder's shared options stay unchanged.
    if (panel.repeat_options()) {
      // The session source has tried a refused login 10 times already; repeating the request
      // would start a new series each time and could lock the cluster user.
      auto repeat = std::make_shared<mwrepeat::Options>(*panel.repeat_options());
      repeat->need_to_repeat = webcp::NeedToRepeat;
      api = api.WithRepeatOptions(std::move(repeat));
    }
    return webcp::NewAPI(url, api.WithAuthMiddleware(webcp::NewAuth(sessions)).Build());
  };
}

}  // namespace

core::Result<ZarnVeltSetup> setupZarnVelt(const core::Context& ctx, const unitenv::Env& env,
                                          const std::shared_ptr<httpcl::Metrics>& metrics,
                                          const httpcx::ClientBuilder& hcb) {
  const config::ZarnVeltClusterConfig& cluster = env.Config().zarn_velt_cluster;

  auto prom_url = ParseAddress(cluster.prometheus_address, false);
  if (!prom_url.ok()) {
    return core::Wrap(prom_url.error(),
                      "failed to parse prometheus address " +
                          strx::Quote(urlx::Redacted(cluster.prometheus_address)));
  }
  auto webcp_url = ParseAddress(cluster.webcp_address, false);
  if (!webcp_url.ok()) {
    return core::Wrap(webcp_url.error(), "failed to parse webcp address " +
                                             strx::Quote(urlx::Redacted(cluster.webcp_address)));
  }

  auto os = setupOpenstack(ctx, env, metrics->openstack, hcb);
  // Errors from setupOpenstack are returned unwrapped, so their own messages stay as they are.
  if (!os.ok()) return os.error();

  const httpcx::ClientBuilder panel =
      hcb.WithMetrics(httpmetrics::NewRoundTripperWrapper(metrics->webcp, {}));
  zarnvelt::PrometheusConstructor new_prom =
      [prom = hcb.WithMetrics(httpmetrics::NewRoundTripperWrapper(metrics->prometheus, {})),
       url = *prom_url] { return prometheus::NewAPI(url, prom.Build()); };

  return ZarnVeltSetup{
      std::make_shared<zarnvelt::hub>(os->hub, std::move(new_prom),
                                      NewWebCP(panel, *webcp_url, cluster)),
      os->close,
  };
}

}  // namespace rootunit
