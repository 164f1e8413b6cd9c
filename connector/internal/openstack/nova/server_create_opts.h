// The create request of a server (POST servers): anything that builds the {"server": {...}}
// body, and the plain request of the compute service.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/jsonrec/table_codec.h"

namespace nova {

class ServerCreateOptsBuilder {
 public:
  virtual ~ServerCreateOptsBuilder() = default;
  // The request's body: {"server": {...}}.
  virtual core::Result<nlohmann::json> ToServerCreateMap() const = 0;
};

// One network of the new server: a network by uuid, or a port.
struct ServerNetwork {
  std::string uuid{};
  std::string port{};
  std::string fixed_ip{};
  std::string tag{};
};

struct ServerCreateOpts final : ServerCreateOptsBuilder {
  std::string name{};                          // required
  std::string image_ref{};                     // "imageRef"; empty when booting from a volume
  std::string flavor_ref{};                    // "flavorRef", required
  std::vector<std::string> security_groups{};  // by name
  // The raw user data; sent Base64-encoded.
  core::Secret user_data{};
  std::string availability_zone{};
  std::vector<ServerNetwork> networks{};
  // "auto" or "none" instead of a list of networks.
  std::string networks_choice{};
  std::map<std::string, std::string> metadata{};
  std::optional<bool> config_drive{};
  core::Secret admin_pass{};  // "adminPass"
  std::string access_ipv4{};  // "accessIPv4"
  std::string access_ipv6{};
  std::string key_name{};
  int min_count = 0;
  int max_count = 0;
  std::vector<std::string> tags{};

  // The members that are set; a missing name or flavor, or both networks and a choice, are
  // refused.
  core::Result<nlohmann::json> ToServerCreateMap() const override;
};

}  // namespace nova

JSONREC_DECLARE_CODEC(nova::ServerCreateOpts);
