#include "connector/internal/openstack/nova/server_create_opts.h"

#include <nlohmann/json.hpp>

#include "pkg/encryption/base64.h"

namespace nova {

core::Result<nlohmann::json> ServerCreateOpts::ToServerCreateMap() const {
  if (name.empty()) return core::New("server create request has no name");
  if (flavor_ref.empty()) return core::New("server create request has no flavor");
  if (!networks.empty() && !networks_choice.empty()) {
    return core::New("server create request has both networks and " + networks_choice);
  }
  nlohmann::json s = nlohmann::json::object();
  s["name"] = name;
  if (!image_ref.empty()) s["imageRef"] = image_ref;
  s["flavorRef"] = flavor_ref;
  if (!security_groups.empty()) {
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& g : security_groups) groups.push_back({{"name", g}});
    s["security_groups"] = std::move(groups);
  }
  if (!user_data.empty()) s["user_data"] = encryption::EncodeBase64(user_data.Reveal());
  if (!availability_zone.empty()) s["availability_zone"] = availability_zone;
  if (!networks_choice.empty()) {
    s["networks"] = networks_choice;
  } else if (!networks.empty()) {
    nlohmann::json nets = nlohmann::json::array();
    for (const ServerNetwork& n : networks) {
      nlohmann::json o = nlohmann::json::object();
      if (!n.uuid.empty()) o["uuid"] = n.uuid;
      if (!n.port.empty()) o["port"] = n.port;
      if (!n.fixed_ip.empty()) o["fixed_ip"] = n.fixed_ip;
      if (!n.tag.empty()) o["tag"] = n.tag;
      nets.push_back(std::move(o));
    }
    s["networks"] = std::move(nets);
  }
  if (!metadata.empty()) s["metadata"] = metadata;
  if (config_drive) s["config_drive"] = *config_drive;
  if (!admin_pass.empty()) s["adminPass"] = admin_pass.Reveal();
  if (!access_ipv4.empty()) s["accessIPv4"] = access_ipv4;
  if (!access_ipv6.empty()) s["accessIPv6"] = access_ipv6;
  if (!key_name.empty()) s["key_name"] = key_name;
  if (min_count > 0) s["min_count"] = min_count;
  if (max_count > 0) s["max_count"] = max_count;
  if (!tags.empty()) s["tags"] = tags;
  return nlohmann::json{{"server", std::move(s)}};
}

}  // namespace nova
