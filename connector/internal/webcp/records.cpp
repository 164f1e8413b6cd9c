#include "connector/internal/webcp/records.h"

#include "connector/internal/webcp/record_fields.h"

namespace webcp {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const S3QuotasPostArgs& v) { j = jsonrec::Encode(v); }
void to_json(ojson& j, const S3ServiceDomainArgs& v) { j = jsonrec::Encode(v); }
void to_json(ojson& j, const StoragePolicyArgs& v) { j = jsonrec::Encode(v); }

void to_json(ojson& j, const ResourceQuotas& v) { j = jsonrec::Encode(v); }
void to_json(ojson& j, const QuotaStorage& v) { j = jsonrec::Encode(v); }
void to_json(ojson& j, const QuotaShortArgs& v) { j = jsonrec::Encode(v); }

// A domain's resource quotas stand at the top level of its arguments, before "storage" and
// "placement" (null when absent): the one shape a field table does not say, so the resource
// quotas' table is written first and the two keys after it.
void to_json(ojson& j, const QuotaArgs& v) {
  j = jsonrec::Encode(v.resource_quotas);
  j["storage"] = jsonrec::Encode(v.storage);
  j["placement"] = v.placement ? jsonrec::Encode(*v.placement) : ojson(nullptr);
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
