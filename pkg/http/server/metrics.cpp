/*
 * Exposes a server's connection and refusal counts to Prometheus. The server's threads bump
 * relaxed atomics through the inline methods and RequestRefused. Collect reads each atomic once
 * per scrape and builds three families, each sample labelled with the module. Describe names the
 * same three families with the constant module label.
 */
#include "pkg/http/server/metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <utility>

#include "pkg/strx/strx.h"

namespace server {

namespace {

constexpr const char* kOpen = "http_server_open_connections";
constexpr const char* kRefusedConnections = "http_server_refused_connections_total";
constexpr const char* kRefusedRequests = "http_server_refused_requests_total";

// The type chooses which value field of the sample is filled: gauge.value for a Gauge,
// counter.value for anything else. "reason" is added only when given, so only the refused-requests
// samples carry it.
prometheus::ClientMetric Sample(const std::string& module, double value,
                                prometheus::MetricType type, const char* reason = nullptr) {
  prometheus::ClientMetric m;
  m.label.push_back({"module", module});
  if (reason) m.label.push_back({"reason", reason});
  if (type == prometheus::MetricType::Gauge) {
    m.gauge.value = value;
  } else {
    m.counter.value = value;
  }
  return m;
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

}  // namespace

Metrics::Metrics(std::string module) : module_(std::move(module)) {}

// Any Refusal other than kBodyTooLarge lands in the headers counter. Relaxed order suffices
// because each counter stands alone and guards no other data.
void Metrics::RequestRefused(Refusal why) {
  (why == Refusal::kBodyTooLarge ? body_too_large_ : headers_too_large_)
      .fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Metrics::refused_requests(Refusal why) const {
  return (why == Refusal::kBodyTooLarge ? body_too_large_ : headers_too_large_)
      .load(std::memory_order_relaxed);
}

// Each atomic is loaded separately, so the three families are not one consistent snapshot. A count
// taken during a scrape may appear in one family and not yet in another.
std::vector<prometheus::MetricFamily> Metrics::Collect() const {
  using prometheus::MetricType;
  auto open = Family(kOpen, "Number of connections the HTTP server holds open.", MetricType::Gauge);
  open.metric.push_back(
      Sample(module_, static_cast<double>(open_connections()), MetricType::Gauge));
  auto conns = Family(kRefusedConnections,
                      "Connections the HTTP server answered 503 because it served as many as it "
                      "allows.",
                      MetricType::Counter);
  conns.metric.push_back(
      Sample(module_, static_cast<double>(refused_connections()), MetricType::Counter));
  auto reqs = Family(kRefusedRequests, "Requests the HTTP server refused for their size.",
                     MetricType::Counter);
  // One family holds two samples that differ only in "reason": "body_too_large" and
  // "headers_too_large".
  reqs.metric.push_back(Sample(module_,
                               static_cast<double>(refused_requests(Refusal::kBodyTooLarge)),
                               MetricType::Counter, "body_too_large"));
  reqs.metric.push_back(Sample(module_,
                               static_cast<double>(refused_requests(Refusal::kHeadersTooLarge)),
                               MetricType::Counter, "headers_too_large"));
  return {std::move(open), std::move(conns), std::move(reqs)};
}

std::vector<scribe::Desc> Metrics::Describe() const {
  std::map<std::string, std::string> labels = {{"module", module_}};
  // Describe lists only the module label, because the reason label varies per sample.
  return {{kOpen, labels}, {kRefusedConnections, labels}, {kRefusedRequests, labels}};
}

std::string Metrics::String() const { return "http_server{module=" + strx::Quote(module_) + "}"; }

}  // namespace server
