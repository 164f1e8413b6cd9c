// The JSON records of the panel's REST API. Read records decode with unknown keys ignored and
// missing or null ones left empty; written records encode their keys in the order below, the
// fields the panel takes as optional left out when empty, and a list or map that can be absent
// (an empty optional) as null.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/kpx/kpx_client/records.h"

namespace webcp {

// Identity providers: the records of the identity-provider client, since both clients read
// and write the same identity providers of the same panel: kpx_client::KPXIDPResponse read,
// kpx_client::KPXIDPRequest written, kpx_client::KPXIDPMappingRule in both.

// Object storage.

struct S3Data {
  std::string project_id;
  std::string domain_id;
  bool enabled = false;
  int64_t quota_capacity_gigabytes = 0;
};

struct S3QuotasPostArgs {
  std::string quota_gigabytes;  // a decimal number as text
};

struct S3QuotasData {
  std::string resource_type;
  std::string resource_name;
  int64_t size = 0;
  std::string units;
};

struct S3SpaceStat {
  int64_t last_ts = 0;
  int64_t size_curr = 0;  // bytes stored now
  int64_t size_h_max = 0;
  int64_t size_h_int = 0;
};

struct S3UsageEntry {
  std::string organization_id;
  S3SpaceStat space_stat;
};

struct S3UsageData {
  int64_t count = 0;
  std::vector<S3UsageEntry> data;
};

struct S3StatusData {
  bool enabled = false;
};

struct S3ServiceDomainArgs {
  bool enabled = false;
};

// Storage policies.

struct Redundancy {
  std::string type;
  int64_t m = 0;
  int64_t n = 0;  // left out when 0
};

struct QoS {
  int64_t total_iops_sec = 0;
  int64_t read_iops_sec = 0;
  int64_t write_iops_sec = 0;
  int64_t total_bytes_sec = 0;
  int64_t read_bytes_sec = 0;
  int64_t write_bytes_sec = 0;
  int64_t total_iops_sec_per_gb = 0;
  int64_t read_iops_sec_per_gb = 0;
  int64_t write_iops_sec_per_gb = 0;
  int64_t total_iops_sec_per_gb_min = 0;
  int64_t read_iops_sec_per_gb_min = 0;
  int64_t write_iops_sec_per_gb_min = 0;
  int64_t total_bytes_sec_per_gb = 0;
  int64_t read_bytes_sec_per_gb = 0;
  int64_t write_bytes_sec_per_gb = 0;
  int64_t total_bytes_sec_per_gb_min = 0;
  int64_t read_bytes_sec_per_gb_min = 0;
  int64_t write_bytes_sec_per_gb_min = 0;
};

struct StoragePolicyData {
  std::string id;
  std::string name;
  bool available = false;
  Redundancy redundancy;
  int64_t tier = 0;
  std::string failure_domain;
  std::string storage;
  QoS qos;
  std::map<std::string, std::string> params;
};

struct StoragePolicyQoSArgs {
  int64_t total_iops_sec = 0;         // left out when 0
  int64_t total_iops_sec_per_gb = 0;  // left out when 0
};

struct StoragePolicyArgs {
  std::string name;
  int64_t tier = 0;
  Redundancy redundancy;
  StoragePolicyQoSArgs qos;
  std::string failure_domain;
  std::string storage;                        // left out when empty
  std::map<std::string, std::string> params;  // left out when empty
};

// Compute, quotas and clusters.

struct ClusterData {
  std::string status;
};

struct ClusterInfo {
  int64_t id = 0;
  std::string name;
};

struct QuotaValue {
  int64_t limit = 0;
  int64_t used = 0;
};

struct ComputeQuotas {
  QuotaValue cores;
  QuotaValue ram;
};

struct StorageQuotas {
  QuotaValue volumes_backups;
  std::map<std::string, QuotaValue> storage_policies;
};

struct NetworkQuotas {
  QuotaValue floating_ips;
  QuotaValue ipsec_site_connection;
};

struct QuotaData {
  ComputeQuotas compute;
  StorageQuotas storage;
  NetworkQuotas network;
};

// A written limit; -1 means unlimited.
struct QuotaLimit {
  int64_t limit = 0;
};

struct ComputeLimits {
  QuotaLimit cores;
  QuotaLimit ram;
};

struct NetworkLimits {
  QuotaLimit floating_ip;  // written as "floatingIp"
  QuotaLimit ipsec_site_connection;
};

struct LBaaSLimits {
  QuotaLimit load_balancer;
};

struct K8SaaSLimits {
  QuotaLimit cluster;
};

struct ResourceQuotas {
  ComputeLimits compute;
  NetworkLimits network;
  LBaaSLimits lbaas;
  K8SaaSLimits k8saas;
};

struct QuotaStorage {
  QuotaLimit volumes_backups;
  std::optional<std::map<std::string, QuotaLimit>> storage_policies;
};

// Written for a domain: the resource quotas at the top level, then storage and placement.
struct QuotaArgs {
  ResourceQuotas resource_quotas;
  QuotaStorage storage;
  std::optional<std::map<std::string, QuotaLimit>> placement;
};

// Written for a project.
struct QuotaShortArgs {
  QuotaStorage storage;
};

// Resource quotas whose six limits are all -1 (unlimited).
ResourceQuotas NewResourceUnlimitedQuotas();
// `resource` with volume backups limited to 0 and empty storage-policy and placement maps for
// the caller to fill.
QuotaArgs NewQuotaArgs(const ResourceQuotas& resource);

// The records are decoded, encoded and compared by their field tables (record_fields.h). The
// written records also convert to JSON by assignment, as the operations send them; a domain's
// quota arguments put the resource quotas' keys at their own top level.
void to_json(nlohmann::ordered_json& j, const S3QuotasPostArgs& v);
void to_json(nlohmann::ordered_json& j, const S3ServiceDomainArgs& v);
void to_json(nlohmann::ordered_json& j, const StoragePolicyArgs& v);
void to_json(nlohmann::ordered_json& j, const ResourceQuotas& v);
void to_json(nlohmann::ordered_json& j, const QuotaStorage& v);
void to_json(nlohmann::ordered_json& j, const QuotaArgs& v);
void to_json(nlohmann::ordered_json& j, const QuotaShortArgs& v);

}  // namespace webcp
