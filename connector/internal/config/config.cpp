/*
 * Applies defaults to configuration values where they are read, without changing the stored
 * record. A zero duration or an empty host or domain takes the built-in value.
 */
#include "connector/internal/config/config.h"

namespace config {
namespace {

// Only exactly zero counts as unset, so a negative time-out passes through unchanged.
Duration OrDefault(Duration value, Duration fallback) {
  return value == Duration::zero() ? fallback : value;
}

}  // namespace

MonitoringHTTPTimeoutConfig MonitoringHTTPTimeoutConfig::WithDefaults(Duration header,
                                                                      Duration request,
                                                                      Duration write_default,
                                                                      Duration idle_default) const {
  // Copying the whole record first keeps the caller's record as it was read.
  MonitoringHTTPTimeoutConfig out = *this;
  out.read.header = OrDefault(read.header, header);
  out.read.request = OrDefault(read.request, request);
  out.write = OrDefault(write, write_default);
  out.idle = OrDefault(idle, idle_default);
  return out;
}

Duration Config::GetUsageCollectionInterval() const {
  // Zero and negative intervals both fall back: "-5m" yields 20 minutes, whereas WithDefaults
  // keeps negatives.
  if (usage_collection_interval > Duration::zero()) return usage_collection_interval;
  return std::chrono::minutes(20);
}

std::string VADeploymentConfig::GetBuildStorageReleasedHost() const {
  return build_storage_released_host.empty() ? std::string(kDefaultBuildStorageReleasedHost)
                                             : build_storage_released_host;
}

std::string VADeploymentConfig::GetBuildStorageBuildsHost() const {
  return build_storage_builds_host.empty() ? std::string(kDefaultBuildStorageBuildsHost)
                                           : build_storage_builds_host;
}

std::string Config::GetCloudDNSDomain() const {
  return cloud.dns_domain.empty() ? std::string(kDefaultCloudDNSDomain) : cloud.dns_domain;
}

}  // namespace config
