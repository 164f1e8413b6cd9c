/*
 * Assembles one usage run's management-service client. An HTTP client from the builder gets a
 * metrics wrapper and is then wrapped in gzipHTTPClient. Both the account server's token issuer
 * and the authorized service client share that layer, though only PUT bodies get compressed.
 */
#include "connector/internal/unit/usageunit/reporting.h"

#include "connector/internal/unit/usageunit/gzip_http_client.h"
#include "pkg/http/httpmetrics/metrics.h"
#include "pkg/http/httpmetrics/round_tripper.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/korvane/token_provider/token_issuer/token_issuer.h"

namespace usageunit {

std::shared_ptr<const client::ZarnVeltServiceUsageReporting> createReporting(
    const httpcx::ClientBuilder& hcb, const logic::InfraInfo& info) {
  // Made anew for every run and registered nowhere: the usage requests show in no exported
  // metric.
  auto metrics = httpmetrics::New("", "zarnvelt-service", "client");
  httpc::Client http = hcb.WithMetrics(httpmetrics::NewRoundTripperWrapper(metrics, {})).Build();
  http_client::ClientPtr gzip =
      std::make_shared<gzipHTTPClient>(http_client::NewFromHTTPClient(std::move(http)));
  auto credentials = std::make_shared<const backup_account_server::ClientCredentials>(
      info.client_id, info.client_secret);
  auto issuer = std::make_shared<const token_issuer::Issuer>(
      credentials, backup_account_server::NewHTTPClient(info.datacenter_url, gzip));
  // The issuer and the service client are both pointed at the registration's datacenter URL.
  return client::NewAuthorized(info.datacenter_url, gzip, issuer);
}

}  // namespace usageunit
