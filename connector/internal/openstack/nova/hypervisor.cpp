#include "connector/internal/openstack/nova/hypervisor.h"

#include "connector/internal/openstack/nova/fields.h"

namespace nova {

namespace {

// An id reported as a number (before microversion 2.53) or as a text.
std::string IdMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_number_integer()) return it->dump();  // its digits, whatever its size
  return it->get<std::string>();
}

}  // namespace

void from_json(const nlohmann::json& j, Hypervisor& h) {
  auto cpu = j.find("cpu_info");
  h.cpu_info = cpu == j.end() || cpu->is_null() ? "{}"
               : cpu->is_string()               ? cpu->get<std::string>()
                                                : cpu->dump();
  h.current_workload = Member<int>(j, "current_workload");
  h.status = Member<std::string>(j, "status");
  h.state = Member<std::string>(j, "state");
  h.disk_available_least = Member<int64_t>(j, "disk_available_least");
  h.host_ip = Member<std::string>(j, "host_ip");
  h.free_disk_gb = Member<int64_t>(j, "free_disk_gb");
  h.free_ram_mb = Member<int64_t>(j, "free_ram_mb");
  h.hypervisor_hostname = Member<std::string>(j, "hypervisor_hostname");
  h.hypervisor_type = Member<std::string>(j, "hypervisor_type");
  h.hypervisor_version = Member<int64_t>(j, "hypervisor_version");
  h.id = IdMember(j, "id");
  h.local_gb = Member<int64_t>(j, "local_gb");
  h.local_gb_used = Member<int64_t>(j, "local_gb_used");
  h.memory_mb = Member<int64_t>(j, "memory_mb");
  h.memory_mb_used = Member<int64_t>(j, "memory_mb_used");
  h.running_vms = Member<int>(j, "running_vms");
  auto svc = j.find("service");
  if (svc != j.end() && svc->is_object()) {
    h.service.host = Member<std::string>(*svc, "host");
    h.service.id = IdMember(*svc, "id");
    h.service.disabled_reason = Member<std::string>(*svc, "disabled_reason");
  }
  auto servers = j.find("servers");
  if (servers != j.end() && servers->is_array()) {
    for (const auto& s : *servers) {
      h.servers.push_back({Member<std::string>(s, "name"), Member<std::string>(s, "uuid")});
    }
  }
  h.vcpus = Member<int>(j, "vcpus");
  h.vcpus_used = Member<int>(j, "vcpus_used");
}

urlx::Values HypervisorListOpts::ToQuery() const {
  urlx::Values q;
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (!marker.empty()) q.Set("marker", marker);
  if (!hypervisor_hostname_pattern.empty()) {
    q.Set("hypervisor_hostname_pattern", hypervisor_hostname_pattern);
  }
  if (with_servers) q.Set("with_servers", *with_servers ? "true" : "false");
  return q;
}

}  // namespace nova
