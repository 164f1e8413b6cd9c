#include "connector/internal/webcp/records.h"

#include "connector/internal/webcp/record_fields.h"

namespace webcp {

using ojson = nlohmann::ordered_json;

namespace {

void PutMap(ojson& j, const char* key,
            const std::optional<std::map<std::string, QuotaLimit>>& map) {
  j[key] = map ? jsonrec::Encode(*map) : ojson(nullptr);
}

}  // namespace

void to_json(ojson& j, const S3QuotasPostArgs& v) { j = jsonrec::Encode(v); }
void to_json(ojson& j, const S3ServiceDomainArgs& v) { j = jsonrec::Encode(v); }
void to_json(ojson& j, const StoragePolicyArgs& v) { j = jsonrec::Encode(v); }

// The quota records below are written by hand: an absent map is written as null, and a
// domain's resource quotas stand at the top level of its arguments.

void to_json(ojson& j, const ResourceQuotas& v) {
  j = ojson::object();
  j["compute"]["cores"] = jsonrec::Encode(v.compute.cores);
  j["compute"]["ram"] = jsonrec::Encode(v.compute.ram);
  j["network"]["floatingIp"] = jsonrec::Encode(v.network.floating_ip);
  j["network"]["ipsec_site_connection"] = jsonrec::Encode(v.network.ipsec_site_connection);
  j["lbaas"]["load_balancer"] = jsonrec::Encode(v.lbaas.load_balancer);
  j["k8saas"]["cluster"] = jsonrec::Encode(v.k8saas.cluster);
}

void to_json(ojson& j, const QuotaStorage& v) {
  j = ojson::object();
  j["volumes_backups"] = jsonrec::Encode(v.volumes_backups);
  PutMap(j, "storage_policies", v.storage_policies);
}

void to_json(ojson& j, const QuotaArgs& v) {
  j = v.resource_quotas;
  j["storage"] = v.storage;
  PutMap(j, "placement", v.placement);
}

void to_json(ojson& j, const QuotaShortArgs& v) { j = ojson{{"storage", v.storage}}; }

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
