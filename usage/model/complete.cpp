/*
 * Decides whether a collection result measured everything and, if not, what can still be reported.
 * A missing value is found by testing each optional for a value, and it is named in field order.
 * CheckComplete joins the names into one error. LeaveOutIncomplete moves the incomplete projects
 * aside, but only when the report would still need no invented value.
 */
#include "usage/model/complete.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace model {

namespace {

// The names of the measurements whose flag is false, in order.
std::vector<std::string> namesOfMissing(std::initializer_list<std::pair<bool, const char*>> taken) {
  // The names keep the order of `taken`, which the error text and the tests rely on.
  std::vector<std::string> missing;
  for (const auto& [present, what] : taken) {
    if (!present) missing.push_back(what);
  }
  return missing;
}

std::vector<std::string> missingClusterMeasurements(const ClusterMetrics& c) {
  return namesOfMissing({{c.sockets.has_value(), "cluster sockets"},
                         {c.cpu_cores.has_value(), "cluster cores"},
                         {c.cold_storage_capacity_bytes.has_value(), "cluster cold storage"},
                         {c.hot_storage_capacity_bytes.has_value(), "cluster hot storage"},
                         {c.usable_cluster_storage_bytes.has_value(), "cluster usable storage"},
                         {c.partner_vms.has_value(), "cluster VMs"}});
}

}  // namespace

std::vector<std::string> FailedMeasurements(const Usage& u) {
  return namesOfMissing({{u.server_metrics.has_value(), "servers"},
                         {u.hot_storage_bytes.has_value(), "volumes"},
                         {u.cold_storage_bytes.has_value(), "S3 usage"},
                         {u.floating_ips.has_value(), "floating IPs"},
                         {u.vpn_connections.has_value(), "VPN connections"}});
}

bool LeaveOutIncomplete(CollectionResult& result, bool is_primary) {
  // Both checks come before any move, so a false result leaves `result` untouched.
  if (!missingClusterMeasurements(result.cluster).empty()) return false;
  for (const Usage& u : result.projects) {
    // What the partner's share subtracts must be known of every project, reported or not.
    if (is_primary && (!u.counted_vms || !u.hot_storage_bytes || !u.cold_storage_bytes)) {
      return false;
    }
  }
  std::vector<Usage> whole;
  // Each project is moved into exactly one of the two lists. left_out is appended to, so its
  // earlier entries stay, and the moved-from entries are dropped when `projects` is replaced.
  for (Usage& u : result.projects) {
    if (FailedMeasurements(u).empty()) {
      whole.push_back(std::move(u));
    } else {
      result.left_out.push_back(std::move(u));
    }
  }
  result.projects = std::move(whole);
  return true;
}

core::Error CheckComplete(const CollectionResult& result) {
  // The cluster names come first, then each project's names in order, prefixed with its project
  // id.
  std::vector<std::string> missing = missingClusterMeasurements(result.cluster);
  for (const Usage& u : result.projects) {
    for (const std::string& what : FailedMeasurements(u)) {
      missing.push_back("project " + u.project_id + " " + what);
    }
  }
  if (missing.empty()) return {};
  // The first few name the failure; a cluster that fails for every tenant is not listed whole.
  constexpr size_t kListed = 10;
  std::string text = "usage measurements failed: ";
  for (size_t i = 0; i < missing.size() && i < kListed; ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  // For example, six cluster names plus 20 projects missing all five measurements give 106 names,
  // so ten are listed and " and 96 more" follows.
  if (missing.size() > kListed)
    text += " and " + std::to_string(missing.size() - kListed) + " more";
  return core::New(std::move(text));
}

}  // namespace model
