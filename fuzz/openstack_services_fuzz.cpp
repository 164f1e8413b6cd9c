// Answers of the compute, networking, block storage and image services: no crash and no
// undefined behaviour on any bytes, whichever object they are read as, alone under its member
// or as the items of a list; a decoder fails only with an error, never an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/internal/openstack/neutron/bandwidth_limit_rule.h"
#include "connector/internal/openstack/neutron/floating_ip.h"
#include "connector/internal/openstack/neutron/network.h"
#include "connector/internal/openstack/neutron/port.h"
#include "connector/internal/openstack/neutron/qos_policy.h"
#include "connector/internal/openstack/neutron/rbac_policy.h"
#include "connector/internal/openstack/neutron/router.h"
#include "connector/internal/openstack/neutron/security_group.h"
#include "connector/internal/openstack/neutron/security_group_rule.h"
#include "connector/internal/openstack/neutron/vpn_connection.h"
#include "connector/internal/openstack/nova/flavor.h"
#include "connector/internal/openstack/nova/hypervisor.h"
#include "connector/internal/openstack/nova/quota_set.h"
#include "connector/internal/openstack/nova/server.h"
#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"
#include "connector/internal/openstack/sdi/block_storage_snapshots.h"
#include "connector/internal/openstack/sdi/block_storage_volume_types.h"
#include "connector/internal/openstack/sdi/block_storage_volumes.h"
#include "connector/internal/openstack/sdi/image_images.h"
#include "connector/internal/openstack/sdi/service_client.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace {

// As the operations read an answer: the object under `key`, and each object among the items
// under `items_key`.
template <class T>
void Decode(const nlohmann::json& answer, const char* key, const char* items_key) {
  if (!answer.is_object()) return;
  auto it = answer.find(key);
  if (it != answer.end() && it->is_object()) (void)jsonrec::Decode<T>(*it);
  auto items = answer.find(items_key);
  if (items == answer.end() || !items->is_array()) return;
  for (const auto& item : *items) {
    if (item.is_object()) (void)jsonrec::Decode<T>(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto answer = json_converter::Parse(text, {.max_bytes = sdi::kMaxAnswerBytes});
  if (!answer.ok()) return 0;
  const nlohmann::json& a = *answer;

  Decode<nova::Flavor>(a, "flavor", "flavors");
  Decode<nova::Hypervisor>(a, "hypervisor", "hypervisors");
  Decode<nova::QuotaDetailSet>(a, "quota_set", "quota_sets");
  Decode<nova::QuotaSet>(a, "quota_set", "quota_sets");
  Decode<nova::Server>(a, "server", "servers");
  Decode<nova::ServerExtendedStatus>(a, "server", "servers");
  Decode<nova::ServerExtendedAttributes>(a, "server", "servers");

  Decode<neutron::BandwidthLimitRule>(a, "bandwidth_limit_rule", "bandwidth_limit_rules");
  Decode<neutron::FloatingIP>(a, "floatingip", "floatingips");
  Decode<neutron::Network>(a, "network", "networks");
  Decode<neutron::Port>(a, "port", "ports");
  Decode<neutron::Router>(a, "router", "routers");
  Decode<neutron::QoSPolicy>(a, "policy", "policies");
  Decode<neutron::RBACPolicy>(a, "rbac_policy", "rbac_policies");
  Decode<neutron::SecurityGroup>(a, "security_group", "security_groups");
  Decode<neutron::SecurityGroupRule>(a, "security_group_rule", "security_group_rules");
  Decode<neutron::IPSecSiteConnection>(a, "ipsec_site_connection", "ipsec_site_connections");

  Decode<sdi::volumeData>(a, "volume", "volumes");
  Decode<sdi::Snapshot>(a, "snapshot", "snapshots");
  Decode<sdi::volumeTypeData>(a, "volume_type", "volume_types");
  Decode<sdi::QuotaSet>(a, "quota_set", "quota_sets");
  // An image answer is the image object itself.
  Decode<sdi::imageData>(nlohmann::json{{"image", a}}, "image", "images");
  Decode<sdi::imageData>(a, "image", "images");
  return 0;
}
