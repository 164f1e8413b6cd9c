/*
 * Copies each field of a ClusterConfig into the daemon's configuration record, wrapping the
 * password in core::Secret.
 */
#include "testing/clusterfake/config_section.h"

namespace clusterfake {

config::ZarnVeltClusterConfig ConfigSection(const ClusterConfig& c) {
  config::ZarnVeltClusterConfig s;
  s.address = c.address;
  s.username = c.username;
  s.password = core::Secret(c.password);
  s.domain_id = c.domain_id;
  s.domain_name = c.domain_name;
  s.prometheus_address = c.prometheus_address;
  s.webcp_address = c.webcp_address;
  return s;
}

}  // namespace clusterfake
