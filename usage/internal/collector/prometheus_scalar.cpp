/*
 * Runs one instant Prometheus query and reduces its answer to a single double. The converters then
 * range-check that double before casting it to a byte count or a rounded count.
 */
#include "usage/internal/collector/prometheus_scalar.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace collector {

core::Result<double> queryPrometheusScalar(const core::Context& ctx, const prometheus::API& api,
                                           std::string_view query) {
  auto res = api.Query(std::string(query)).Get(ctx);
  if (!res.ok()) return res.error();
  // Only the first sample of a vector counts. Other result types and an empty vector read as 0, as
  // for a count() over no series.
  if (res->type != "vector" || res->vector.empty()) return 0.0;
  return res->vector.front().sample.value;
}

core::Result<uint64_t> ToByteCount(double v, std::string_view what) {
  if (v < 0) return core::New(fmt::format("{} negative: {:.0f}", what, v));
  // 2^64 is the first value that no 64-bit unsigned integer holds.
  if (!std::isfinite(v) || v >= 18446744073709551616.0) {
    return core::New(fmt::format("{} is not a byte count: {}", what, v));
  }
  return static_cast<uint64_t>(v);
}

core::Result<int64_t> ToRoundedCount(double v, std::string_view what) {
  if (v < 0) return core::New(fmt::format("{} negative: {:.0f}", what, v));
  // std::round sends halves away from zero, so 2.5 becomes 3. The range check applies to the
  // rounded value.
  double r = std::round(v);
  if (!std::isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0) {
    return core::New(fmt::format("{} is not a count: {}", what, v));
  }
  return static_cast<int64_t>(r);
}

}  // namespace collector
