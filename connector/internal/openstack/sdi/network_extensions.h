// The extensions of the networking service ("extensions.list"): which optional parts it has
// loaded. The VPN operations depend on one: a service without "vpnaas" refuses the VPN quota
// counters (400) and has no IPsec site-connection list (404). The aliases are asked for once
// per client.
#pragma once

#include <string>

#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

// The alias of the VPN extension.
inline constexpr const char* kVPNExtension = "vpnaas";

class NetworkServiceExtensions : public Facade {
 public:
  using Facade::Facade;

  // Whether the service has loaded the extension `alias`. The first call of a client sends
  // GET extensions; later calls, of any facade of the client, answer from what it returned.
  core::Result<bool> Has(const core::Context& ctx, const std::string& alias) const;
};

}  // namespace sdi
