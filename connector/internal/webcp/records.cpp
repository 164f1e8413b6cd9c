#include "connector/internal/webcp/records.h"

#include "pkg/json_converter/fields.h"

namespace webcp {

using json_converter::ReadField;
using json_converter::ReadInt;
using ojson = nlohmann::ordered_json;

namespace {

template <class T>
void PutMap(ojson& j, const char* key, const std::optional<std::map<std::string, T>>& map) {
  if (map) {
    j[key] = ojson::object();
    for (const auto& [k, v] : *map) j[key][k] = v;
  } else {
    j[key] = nullptr;
  }
}

}  // namespace

void to_json(ojson& j, const S3QuotasPostArgs& v) {
  j = ojson{{"quota_gigabytes", v.quota_gigabytes}};
}

void to_json(ojson& j, const S3ServiceDomainArgs& v) { j = ojson{{"enabled", v.enabled}}; }

void to_json(ojson& j, const Redundancy& v) {
  j = ojson::object();
  j["type"] = v.type;
  j["m"] = v.m;
  if (v.n != 0) j["n"] = v.n;
}

void to_json(ojson& j, const StoragePolicyQoSArgs& v) {
  j = ojson::object();
  if (v.total_iops_sec != 0) j["total_iops_sec"] = v.total_iops_sec;
  if (v.total_iops_sec_per_gb != 0) j["total_iops_sec_per_gb"] = v.total_iops_sec_per_gb;
}

void to_json(ojson& j, const StoragePolicyArgs& v) {
  j = ojson::object();
  j["name"] = v.name;
  j["tier"] = v.tier;
  j["redundancy"] = v.redundancy;
  j["qos"] = v.qos;
  j["failure_domain"] = v.failure_domain;
  if (!v.storage.empty()) j["storage"] = v.storage;
  if (!v.params.empty()) j["params"] = v.params;
}

void to_json(ojson& j, const QuotaLimit& v) { j = ojson{{"limit", v.limit}}; }

void to_json(ojson& j, const ResourceQuotas& v) {
  j = ojson::object();
  j["compute"]["cores"] = v.compute.cores;
  j["compute"]["ram"] = v.compute.ram;
  j["network"]["floatingIp"] = v.network.floating_ip;
  j["network"]["ipsec_site_connection"] = v.network.ipsec_site_connection;
  j["lbaas"]["load_balancer"] = v.lbaas.load_balancer;
  j["k8saas"]["cluster"] = v.k8saas.cluster;
}

void to_json(ojson& j, const QuotaStorage& v) {
  j = ojson::object();
  j["volumes_backups"] = v.volumes_backups;
  PutMap(j, "storage_policies", v.storage_policies);
}

void to_json(ojson& j, const QuotaArgs& v) {
  j = v.resource_quotas;
  j["storage"] = v.storage;
  PutMap(j, "placement", v.placement);
}

void to_json(ojson& j, const QuotaShortArgs& v) { j = ojson{{"storage", v.storage}}; }

void from_json(const nlohmann::json& j, S3Data& v) {
  json_converter::ExpectObject(j, "webcp.S3Data");

  ReadField(j, "project_id", v.project_id);
  ReadField(j, "domain_id", v.domain_id);
  ReadField(j, "enabled", v.enabled);
  ReadInt(j, "quota_capacity_gigabytes", v.quota_capacity_gigabytes);
}

void from_json(const nlohmann::json& j, S3QuotasData& v) {
  json_converter::ExpectObject(j, "webcp.S3QuotasData");

  ReadField(j, "resource_type", v.resource_type);
  ReadField(j, "resource_name", v.resource_name);
  ReadInt(j, "size", v.size);
  ReadField(j, "units", v.units);
}

void from_json(const nlohmann::json& j, S3SpaceStat& v) {
  json_converter::ExpectObject(j, "webcp.S3SpaceStat");

  ReadInt(j, "LastTs", v.last_ts);
  ReadInt(j, "SizeCurr", v.size_curr);
  ReadInt(j, "SizeHMax", v.size_h_max);
  ReadInt(j, "SizeHInt", v.size_h_int);
}

void from_json(const nlohmann::json& j, S3UsageEntry& v) {
  json_converter::ExpectObject(j, "webcp.S3UsageEntry");

  ReadField(j, "OrganizationId", v.organization_id);
  ReadField(j, "SpaceStat", v.space_stat);
}

void from_json(const nlohmann::json& j, S3UsageData& v) {
  json_converter::ExpectObject(j, "webcp.S3UsageData");

  ReadInt(j, "count", v.count);
  ReadField(j, "data", v.data);
}

void from_json(const nlohmann::json& j, S3StatusData& v) {
  json_converter::ExpectObject(j, "webcp.S3StatusData");
  ReadField(j, "enabled", v.enabled);
}

void from_json(const nlohmann::json& j, Redundancy& v) {
  json_converter::ExpectObject(j, "webcp.Redundancy");

  ReadField(j, "type", v.type);
  ReadInt(j, "m", v.m);
  ReadInt(j, "n", v.n);
}

void from_json(const nlohmann::json& j, QoS& v) {
  json_converter::ExpectObject(j, "webcp.QoS");

  ReadInt(j, "total_iops_sec", v.total_iops_sec);
  ReadInt(j, "read_iops_sec", v.read_iops_sec);
  ReadInt(j, "write_iops_sec", v.write_iops_sec);
  ReadInt(j, "total_bytes_sec", v.total_bytes_sec);
  ReadInt(j, "read_bytes_sec", v.read_bytes_sec);
  ReadInt(j, "write_bytes_sec", v.write_bytes_sec);
  ReadInt(j, "total_iops_sec_per_gb", v.total_iops_sec_per_gb);
  ReadInt(j, "read_iops_sec_per_gb", v.read_iops_sec_per_gb);
  ReadInt(j, "write_iops_sec_per_gb", v.write_iops_sec_per_gb);
  ReadInt(j, "total_iops_sec_per_gb_min", v.total_iops_sec_per_gb_min);
  ReadInt(j, "read_iops_sec_per_gb_min", v.read_iops_sec_per_gb_min);
  ReadInt(j, "write_iops_sec_per_gb_min", v.write_iops_sec_per_gb_min);
  ReadInt(j, "total_bytes_sec_per_gb", v.total_bytes_sec_per_gb);
  ReadInt(j, "read_bytes_sec_per_gb", v.read_bytes_sec_per_gb);
  ReadInt(j, "write_bytes_sec_per_gb", v.write_bytes_sec_per_gb);
  ReadInt(j, "total_bytes_sec_per_gb_min", v.total_bytes_sec_per_gb_min);
  ReadInt(j, "read_bytes_sec_per_gb_min", v.read_bytes_sec_per_gb_min);
  ReadInt(j, "write_bytes_sec_per_gb_min", v.write_bytes_sec_per_gb_min);
}

void from_json(const nlohmann::json& j, StoragePolicyData& v) {
  json_converter::ExpectObject(j, "webcp.StoragePolicyData");

  ReadField(j, "id", v.id);
  ReadField(j, "name", v.name);
  ReadField(j, "available", v.available);
  ReadField(j, "redundancy", v.redundancy);
  ReadInt(j, "tier", v.tier);
  ReadField(j, "failure_domain", v.failure_domain);
  ReadField(j, "storage", v.storage);
  ReadField(j, "qos", v.qos);
  ReadField(j, "params", v.params);
}

void from_json(const nlohmann::json& j, ClusterData& v) {
  json_converter::ExpectObject(j, "webcp.ClusterData");
  ReadField(j, "status", v.status);
}

void from_json(const nlohmann::json& j, ClusterInfo& v) {
  json_converter::ExpectObject(j, "webcp.ClusterInfo");

  ReadInt(j, "id", v.id);
  ReadField(j, "name", v.name);
}

void from_json(const nlohmann::json& j, QuotaValue& v) {
  json_converter::ExpectObject(j, "webcp.QuotaValue");

  ReadInt(j, "limit", v.limit);
  ReadInt(j, "used", v.used);
}

void from_json(const nlohmann::json& j, ComputeQuotas& v) {
  json_converter::ExpectObject(j, "webcp.ComputeQuotas");

  ReadField(j, "cores", v.cores);
  ReadField(j, "ram", v.ram);
}

void from_json(const nlohmann::json& j, StorageQuotas& v) {
  json_converter::ExpectObject(j, "webcp.StorageQuotas");

  ReadField(j, "volumes_backups", v.volumes_backups);
  ReadField(j, "storage_policies", v.storage_policies);
}

void from_json(const nlohmann::json& j, NetworkQuotas& v) {
  json_converter::ExpectObject(j, "webcp.NetworkQuotas");

  ReadField(j, "floating_ips", v.floating_ips);
  ReadField(j, "ipsec_site_connection", v.ipsec_site_connection);
}

void from_json(const nlohmann::json& j, QuotaData& v) {
  json_converter::ExpectObject(j, "webcp.QuotaData");

  ReadField(j, "compute", v.compute);
  ReadField(j, "storage", v.storage);
  ReadField(j, "network", v.network);
}

ResourceQuotas NewResourceUnlimitedQuotas() {
  ResourceQuotas q;
  q.compute.cores.limit = -1;
  q.compute.ram.limit = -1;
  q.network.floating_ip.limit = -1;
  q.network.ipsec_site_connection.limit = -1;
  q.lbaas.load_balancer.limit = -1;
  q.k8saas.cluster.limit = -1;
  return q;
}

QuotaArgs NewQuotaArgs(const ResourceQuotas& resource) {
  QuotaArgs a;
  a.resource_quotas = resource;
  a.storage.volumes_backups.limit = 0;
  a.storage.storage_policies.emplace();
  a.placement.emplace();
  return a;
}

}  // namespace webcp
