// The cluster-wide Prometheus measurements: one instant query each, read as a scalar.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/clients/prometheus/api.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace collector {

inline constexpr std::string_view kColdStorageQuery =
    R"(cluster_logical_total_space_size_bytes - cluster_logical_free_space_size_bytes - sum(cluster_fs_allocated_size_bytes{service=~"compute|iscsi|xolm"}))";
inline constexpr std::string_view kHotStorageQuery =
    R"(sum(cluster_fs_allocated_size_bytes{service=~"compute|iscsi"}))";
inline constexpr std::string_view kUsableStorageQuery = "cluster_logical_total_space_size_bytes";
inline constexpr std::string_view kTotalClusterVMsQuery = "count(openstack_nova_server_status)";

// The value of the first sample of the query's vector result; 0 for a result without a
// sample or of another type. A failed query is the client's error.
core::Result<double> queryPrometheusScalar(const core::Context& ctx, const prometheus::API& api,
                                           std::string_view query);

// A byte count read from a query: "<what> negative: <v, no decimals>" for a negative value;
// a value that is not a number, infinite or beyond 64 bits is refused too, since no byte
// count can be made of it. Anything else is truncated.
core::Result<uint64_t> ToByteCount(double v, std::string_view what);

// A count rounded to the nearest integer, halves away from zero; a value that is not a
// number, infinite or beyond 64 bits is refused.
core::Result<int64_t> ToRoundedCount(double v, std::string_view what);

}  // namespace collector
