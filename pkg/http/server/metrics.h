// Metrics: what a server refuses to protect itself, and how many connections it holds.
//   http_server_open_connections{module}              gauge
//   http_server_refused_connections_total{module}     counter: answered 503, no place free
//   http_server_refused_requests_total{module,reason} counter: reason "body_too_large" or
//                                                     "headers_too_large"
// One value per server; it is a collector, registered by the server's owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/scribe/collector.h"

namespace server {

class Metrics final : public scribe::Collector, public scribe::Stringer {
 public:
  enum class Refusal { kBodyTooLarge, kHeadersTooLarge };

  // `module` names the server in the constant label "module" ("health", "metrics").
  explicit Metrics(std::string module);

  std::vector<prometheus::MetricFamily> Collect() const override;
  std::vector<scribe::Desc> Describe() const override;
  // http_server{module="health"}
  std::string String() const override;

  void ConnectionOpened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  void ConnectionRefused() { refused_connections_.fetch_add(1, std::memory_order_relaxed); }
  void RequestRefused(Refusal why);

  std::int64_t open_connections() const { return open_.load(std::memory_order_relaxed); }
  std::uint64_t refused_connections() const {
    return refused_connections_.load(std::memory_order_relaxed);
  }
  std::uint64_t refused_requests(Refusal why) const;

 private:
  std::string module_;
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::uint64_t> refused_connections_{0};
  std::atomic<std::uint64_t> body_too_large_{0};
  std::atomic<std::uint64_t> headers_too_large_{0};
};

}  // namespace server
