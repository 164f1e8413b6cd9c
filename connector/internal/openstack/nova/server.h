// Servers of the compute service as it reports them (GET servers/{id}, servers/detail): the
// base object and the extended status and attributes, each read from the same "server"
// object by its own keys.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/secret.h"
#include "pkg/jsonrec/table_codec.h"

namespace nova {

// Why a server went to ERROR.
struct Fault {
  int code = 0;
  std::string created;  // as reported (RFC 3339)
  std::string details;
  std::string message;
};

struct AttachedVolume {
  std::string id;
  bool delete_on_termination = false;
};

struct Server {
  std::string id;
  std::string tenant_id;
  std::string user_id;
  std::string name;
  std::string updated;  // as reported (RFC 3339)
  std::string created;
  std::string host_id;  // "hostId"
  std::string status;
  int progress = 0;
  std::string access_ipv4;  // "accessIPv4"
  std::string access_ipv6;
  // The maps and lists below are kept as their compact JSON text. "image" is "{}" for a
  // server booted from a volume (the service reports an empty text then).
  std::string image = "{}";
  std::string flavor = "{}";
  std::string addresses = "{}";
  std::map<std::string, std::string> metadata;
  std::string links = "[]";
  std::string key_name;
  core::Secret admin_pass;  // "adminPass": only in the create answer
  std::string security_groups = "[]";
  std::vector<AttachedVolume> attached_volumes;  // "os-extended-volumes:volumes_attached"
  std::optional<Fault> fault;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> server_groups;
};

// "OS-EXT-STS:*".
struct ServerExtendedStatus {
  std::string task_state;  // empty when the service reports none
  std::string vm_state;
  int power_state = 0;
};

// "OS-EXT-SRV-ATTR:*"; the optional ones are reported from later microversions on.
struct ServerExtendedAttributes {
  std::string host;
  std::string instance_name;
  std::string hypervisor_hostname;
  std::optional<std::string> reservation_id;
  std::optional<int> launch_index;
  std::optional<std::string> ramdisk_id;
  std::optional<std::string> kernel_id;
  std::optional<std::string> hostname;
  std::optional<std::string> root_device_name;
  std::optional<std::string> user_data;
};

}  // namespace nova

JSONREC_DECLARE_CODEC(nova::Server);
JSONREC_DECLARE_CODEC(nova::ServerExtendedStatus);
JSONREC_DECLARE_CODEC(nova::ServerExtendedAttributes);
