// The field tables of the panel API's records: the one declaration from which they are decoded,
// encoded and compared (jsonrec). Include this header only in a .cpp that decodes or encodes: it
// brings in the full JSON library. The identity-provider records are the identity-provider
// client's (pkg/kpx/kpx_client/record_fields.h).
#pragma once

#include "connector/internal/webcp/records.h"
#include "pkg/jsonrec/record.h"
#include "pkg/kpx/kpx_client/record_fields.h"

namespace webcp {

// Object storage.

constexpr auto JsonFields(jsonrec::Tag<S3Data>) {
  using jsonrec::Optional;
  // Every key is Optional: a key the panel leaves out or sends as null keeps the field's default,
  // so a missing "enabled" reads as false and a missing quota as 0.
  return jsonrec::Fields(Optional("project_id", &S3Data::project_id),
                         Optional("domain_id", &S3Data::domain_id),
                         Optional("enabled", &S3Data::enabled),
                         Optional("quota_capacity_gigabytes", &S3Data::quota_capacity_gigabytes));
}

// The quota goes out as a JSON string because the field is text; a caller sets decimal digits such
// as "100", not a number.
constexpr auto JsonFields(jsonrec::Tag<S3QuotasPostArgs>) {
  return jsonrec::Fields(jsonrec::Optional("quota_gigabytes", &S3QuotasPostArgs::quota_gigabytes));
}

constexpr auto JsonFields(jsonrec::Tag<S3QuotasData>) {
  using jsonrec::Optional;
  using R = S3QuotasData;
  return jsonrec::Fields(Optional("resource_type", &R::resource_type),
                         Optional("resource_name", &R::resource_name), Optional("size", &R::size),
                         Optional("units", &R::units));
}

constexpr auto JsonFields(jsonrec::Tag<S3SpaceStat>) {
  using jsonrec::Optional;
  using R = S3SpaceStat;
  // These usage keys are capitalized words, unlike the snake_case keys of the other records; each
  // maps to a snake_case field, e.g. "SizeCurr" to size_curr.
  return jsonrec::Fields(Optional("LastTs", &R::last_ts), Optional("SizeCurr", &R::size_curr),
                         Optional("SizeHMax", &R::size_h_max),
                         Optional("SizeHInt", &R::size_h_int));
}

constexpr auto JsonFields(jsonrec::Tag<S3UsageEntry>) {
  using jsonrec::Optional;
  // SpaceStat is a nested object whose keys are those of the S3SpaceStat table above.
  return jsonrec::Fields(Optional("OrganizationId", &S3UsageEntry::organization_id),
                         Optional("SpaceStat", &S3UsageEntry::space_stat));
}

constexpr auto JsonFields(jsonrec::Tag<S3UsageData>) {
  using jsonrec::Optional;
  // data is a list of S3UsageEntry objects; count is a separate key, and this table ties it to
  // nothing in data.
  return jsonrec::Fields(Optional("count", &S3UsageData::count),
                         Optional("data", &S3UsageData::data));
}

constexpr auto JsonFields(jsonrec::Tag<S3StatusData>) {
  // Read and written records share the key "enabled": this one is read, S3ServiceDomainArgs below
  // is sent, and there a false value is written rather than left out, because the key is Optional,
  // not OmitEmpty.
  return jsonrec::Fields(jsonrec::Optional("enabled", &S3StatusData::enabled));
}

constexpr auto JsonFields(jsonrec::Tag<S3ServiceDomainArgs>) {
  return jsonrec::Fields(jsonrec::Optional("enabled", &S3ServiceDomainArgs::enabled));
}

// Storage policies.

constexpr auto JsonFields(jsonrec::Tag<Redundancy>) {
  using jsonrec::Optional;
  // Only n is OmitEmpty: a Redundancy with m=2 and n=0 writes just "type" and "m", while n=1 adds
  // "n":1; when read, a missing n stays 0 either way.
  return jsonrec::Fields(Optional("type", &Redundancy::type), Optional("m", &Redundancy::m),
                         jsonrec::OmitEmpty("n", &Redundancy::n));
}

constexpr auto JsonFields(jsonrec::Tag<QoS>) {
  using jsonrec::Optional;
  using R = QoS;
  // A read-only record whose eighteen keys match the field names one for one; a rate the panel
  // does not send stays 0.
  return jsonrec::Fields(Optional("total_iops_sec", &R::total_iops_sec),
                         Optional("read_iops_sec", &R::read_iops_sec),
                         Optional("write_iops_sec", &R::write_iops_sec),
                         Optional("total_bytes_sec", &R::total_bytes_sec),
                         Optional("read_bytes_sec", &R::read_bytes_sec),
                         Optional("write_bytes_sec", &R::write_bytes_sec),
                         Optional("total_iops_sec_per_gb", &R::total_iops_sec_per_gb),
                         Optional("read_iops_sec_per_gb", &R::read_iops_sec_per_gb),
                         Optional("write_iops_sec_per_gb", &R::write_iops_sec_per_gb),
                         Optional("total_iops_sec_per_gb_min", &R::total_iops_sec_per_gb_min),
                         Optional("read_iops_sec_per_gb_min", &R::read_iops_sec_per_gb_min),
                         Optional("write_iops_sec_per_gb_min", &R::write_iops_sec_per_gb_min),
                         Optional("total_bytes_sec_per_gb", &R::total_bytes_sec_per_gb),
                         Optional("read_bytes_sec_per_gb", &R::read_bytes_sec_per_gb),
                         Optional("write_bytes_sec_per_gb", &R::write_bytes_sec_per_gb),
                         Optional("total_bytes_sec_per_gb_min", &R::total_bytes_sec_per_gb_min),
                         Optional("read_bytes_sec_per_gb_min", &R::read_bytes_sec_per_gb_min),
                         Optional("write_bytes_sec_per_gb_min", &R::write_bytes_sec_per_gb_min));
}

constexpr auto JsonFields(jsonrec::Tag<StoragePolicyData>) {
  using jsonrec::Optional;
  using R = StoragePolicyData;
  // redundancy and qos are nested objects read through their own tables, and params is read as an
  // object of string values.
  return jsonrec::Fields(
      Optional("id", &R::id), Optional("name", &R::name), Optional("available", &R::available),
      Optional("redundancy", &R::redundancy), Optional("tier", &R::tier),
      Optional("failure_domain", &R::failure_domain), Optional("storage", &R::storage),
      Optional("qos", &R::qos), Optional("params", &R::params));
}

constexpr auto JsonFields(jsonrec::Tag<StoragePolicyQoSArgs>) {
  using jsonrec::OmitEmpty;
  // Both keys are OmitEmpty: total_iops_sec=500 with total_iops_sec_per_gb=0 writes
  // {"total_iops_sec":500}, and both at 0 write {}.
  return jsonrec::Fields(
      OmitEmpty("total_iops_sec", &StoragePolicyQoSArgs::total_iops_sec),
      OmitEmpty("total_iops_sec_per_gb", &StoragePolicyQoSArgs::total_iops_sec_per_gb));
}

constexpr auto JsonFields(jsonrec::Tag<StoragePolicyArgs>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using R = StoragePolicyArgs;
  // Keys go out in this table's order; failure_domain and the other Optional fields are written
  // even when empty, and only storage and params are dropped then.
  return jsonrec::Fields(Optional("name", &R::name), Optional("tier", &R::tier),
                         Optional("redundancy", &R::redundancy), Optional("qos", &R::qos),
                         Optional("failure_domain", &R::failure_domain),
                         OmitEmpty("storage", &R::storage), OmitEmpty("params", &R::params));
}

// Compute, quotas and clusters.

constexpr auto JsonFields(jsonrec::Tag<ClusterData>) {
  return jsonrec::Fields(jsonrec::Optional("status", &ClusterData::status));
}

constexpr auto JsonFields(jsonrec::Tag<ClusterInfo>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &ClusterInfo::id), Optional("name", &ClusterInfo::name));
}

constexpr auto JsonFields(jsonrec::Tag<QuotaValue>) {
  using jsonrec::Optional;
  // QuotaValue is the read form, with limit and used; QuotaLimit below is the written form and
  // carries limit alone.
  return jsonrec::Fields(Optional("limit", &QuotaValue::limit),
                         Optional("used", &QuotaValue::used));
}

constexpr auto JsonFields(jsonrec::Tag<ComputeQuotas>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("cores", &ComputeQuotas::cores),
                         Optional("ram", &ComputeQuotas::ram));
}

constexpr auto JsonFields(jsonrec::Tag<StorageQuotas>) {
  using jsonrec::Optional;
  // storage_policies is an object of QuotaValue entries under whatever keys the panel sends.
  return jsonrec::Fields(Optional("volumes_backups", &StorageQuotas::volumes_backups),
                         Optional("storage_policies", &StorageQuotas::storage_policies));
}

constexpr auto JsonFields(jsonrec::Tag<NetworkQuotas>) {
  using jsonrec::Optional;
  // The read key is "floating_ips", while the written NetworkLimits uses "floatingIp"; each
  // spelling belongs to its own direction.
  return jsonrec::Fields(Optional("floating_ips", &NetworkQuotas::floating_ips),
                         Optional("ipsec_site_connection", &NetworkQuotas::ipsec_site_connection));
}

constexpr auto JsonFields(jsonrec::Tag<QuotaData>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("compute", &QuotaData::compute),
                         Optional("storage", &QuotaData::storage),
                         Optional("network", &QuotaData::network));
}

constexpr auto JsonFields(jsonrec::Tag<QuotaLimit>) {
  // With no "used" key, a written QuotaLimit is just {"limit":N}, e.g. {"limit":-1} for unlimited.
  return jsonrec::Fields(jsonrec::Optional("limit", &QuotaLimit::limit));
}

// Written limits. An absent storage-policy map is written as null: the panel takes null and an
// omitted key differently.

constexpr auto JsonFields(jsonrec::Tag<ComputeLimits>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("cores", &ComputeLimits::cores),
                         Optional("ram", &ComputeLimits::ram));
}

constexpr auto JsonFields(jsonrec::Tag<NetworkLimits>) {
  using jsonrec::Optional;
  // "floatingIp" is camel case while its neighbour is snake_case; both spellings are kept exactly
  // as the table gives them.
  return jsonrec::Fields(Optional("floatingIp", &NetworkLimits::floating_ip),
                         Optional("ipsec_site_connection", &NetworkLimits::ipsec_site_connection));
}

constexpr auto JsonFields(jsonrec::Tag<LBaaSLimits>) {
  return jsonrec::Fields(jsonrec::Optional("load_balancer", &LBaaSLimits::load_balancer));
}

constexpr auto JsonFields(jsonrec::Tag<K8SaaSLimits>) {
  return jsonrec::Fields(jsonrec::Optional("cluster", &K8SaaSLimits::cluster));
}

constexpr auto JsonFields(jsonrec::Tag<ResourceQuotas>) {
  using jsonrec::Optional;
  using R = ResourceQuotas;
  // These four keys also form the top level of a domain's QuotaArgs: to_json in records.cpp writes
  // this table first and appends "storage" and "placement" after it.
  return jsonrec::Fields(Optional("compute", &R::compute), Optional("network", &R::network),
                         Optional("lbaas", &R::lbaas), Optional("k8saas", &R::k8saas));
}

constexpr auto JsonFields(jsonrec::Tag<QuotaStorage>) {
  using jsonrec::Optional;
  // NullIsValue makes an empty optional map go out as null instead of being left out; NewQuotaArgs
  // emplaces an empty map, which is written as {} instead.
  return jsonrec::Fields(
      Optional("volumes_backups", &QuotaStorage::volumes_backups),
      Optional("storage_policies", &QuotaStorage::storage_policies).NullIsValue());
}

constexpr auto JsonFields(jsonrec::Tag<QuotaShortArgs>) {
  // A project's arguments carry only this storage key, with no resource quotas beside it.
  return jsonrec::Fields(jsonrec::Optional("storage", &QuotaShortArgs::storage));
}

}  // namespace webcp
