/*
 * Maps the hypervisor record and its nested service and server records to the compute service's
 * keys, and builds the list's query string. A decoded Hypervisor holds a HypervisorService and a
 * list of HypervisorServer, each read through its own table. Ids go through IdText, so the tests
 * expect a numeric id to arrive as its digits.
 */
#include "connector/internal/openstack/nova/hypervisor.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/nova/wire.h"
#include "pkg/jsonrec/record.h"
#include "pkg/jsonrec/text_value.h"

namespace nova {

constexpr auto JsonFields(jsonrec::Tag<HypervisorService>) {
  using jsonrec::Optional;
  using S = HypervisorService;
  // IdText lets the service id arrive either as a number or as text; the tests expect -7 to read
  // as "-7".
  return jsonrec::Fields(Optional("host", &S::host), Optional("id", &S::id).With(IdText{}),
                         Optional("disabled_reason", &S::disabled_reason));
}

constexpr auto JsonFields(jsonrec::Tag<HypervisorServer>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("name", &HypervisorServer::name),
                         Optional("uuid", &HypervisorServer::uuid));
}

// "cpu_info" is an object from microversion 2.28 on, its JSON text before.
constexpr auto JsonFields(jsonrec::Tag<Hypervisor>) {
  using jsonrec::Optional;
  using H = Hypervisor;
  // cpu_info becomes compact JSON text whether it arrives as an object or as text; when it is
  // absent it keeps the default "{}". service accepts only an object and servers only an array.
  // The tests expect a string service or an object servers to be ignored, which leaves an empty
  // service and no servers.
  return jsonrec::Fields(
      Optional("cpu_info", &H::cpu_info).With(jsonrec::TextValue{}),
      Optional("current_workload", &H::current_workload), Optional("status", &H::status),
      Optional("state", &H::state), Optional("disk_available_least", &H::disk_available_least),
      Optional("host_ip", &H::host_ip), Optional("free_disk_gb", &H::free_disk_gb),
      Optional("free_ram_mb", &H::free_ram_mb),
      Optional("hypervisor_hostname", &H::hypervisor_hostname),
      Optional("hypervisor_type", &H::hypervisor_type),
      Optional("hypervisor_version", &H::hypervisor_version), Optional("id", &H::id).With(IdText{}),
      Optional("local_gb", &H::local_gb), Optional("local_gb_used", &H::local_gb_used),
      Optional("memory_mb", &H::memory_mb), Optional("memory_mb_used", &H::memory_mb_used),
      Optional("running_vms", &H::running_vms),
      Optional("service", &H::service).With(OnlyAs<Kind::kObject>{}),
      Optional("servers", &H::servers).With(OnlyAs<Kind::kArray>{}), Optional("vcpus", &H::vcpus),
      Optional("vcpus_used", &H::vcpus_used));
}

urlx::Values HypervisorListOpts::ToQuery() const {
  urlx::Values q;
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (!marker.empty()) q.Set("marker", marker);
  if (!hypervisor_hostname_pattern.empty()) {
    q.Set("hypervisor_hostname_pattern", hypervisor_hostname_pattern);
  }
  // with_servers is optional so that false can be sent explicitly, while unset sends nothing.
  if (with_servers) q.Set("with_servers", *with_servers ? "true" : "false");
  return q;
}

}  // namespace nova

JSONREC_DEFINE_TABLE_CODEC(nova::Hypervisor)
