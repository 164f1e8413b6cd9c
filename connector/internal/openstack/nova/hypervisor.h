// Hypervisors of the compute service (GET os-hypervisors/detail) and the list's filters.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace nova {

struct HypervisorService {
  std::string host;
  std::string id;  // a UUID from microversion 2.53 on, a number before
  std::string disabled_reason;
};

struct HypervisorServer {
  std::string name;
  std::string uuid;
};

struct Hypervisor {
  std::string cpu_info = "{}";  // compact JSON text
  int current_workload = 0;
  std::string status;
  std::string state;
  int64_t disk_available_least = 0;
  std::string host_ip;
  int64_t free_disk_gb = 0;
  int64_t free_ram_mb = 0;  // negative when memory is overcommitted
  std::string hypervisor_hostname;
  std::string hypervisor_type;
  int64_t hypervisor_version = 0;
  std::string id;  // a UUID from microversion 2.53 on, a number before
  int64_t local_gb = 0;
  int64_t local_gb_used = 0;
  int64_t memory_mb = 0;
  int64_t memory_mb_used = 0;
  int running_vms = 0;
  HypervisorService service;
  std::vector<HypervisorServer> servers;
  int vcpus = 0;
  int vcpus_used = 0;
};

struct HypervisorListOpts {
  int limit = 0;
  std::string marker{};
  std::string hypervisor_hostname_pattern{};
  std::optional<bool> with_servers{};

  urlx::Values ToQuery() const;
};

}  // namespace nova

JSONREC_DECLARE_CODEC(nova::Hypervisor);
