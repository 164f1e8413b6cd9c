// The configuration controller: changes of the appliance configuration without editing the
// configuration file: the default storage policy (which must be one of the panel's policies)
// and the flavor and networks of the virtual appliances (which must be visible in the VA
// project and, for the flavor, large enough). Every setting of a request is checked before any
// is stored: a request with one refused setting stores none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/unit/ctrlapiunit/controller/controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"

namespace controller {

std::shared_ptr<ConfigurationController> NewConfigurationController(Domain domain);

// The id of the first flavor the hub's compute service lists whose id, else name, is
// `id_or_name`; it must have at least 2 vCPUs and 4096 MB of memory.
core::Result<std::string> resolveFlavorIDOrName(const core::Context& ctx, const openstack::Hub& hub,
                                                const std::string& id_or_name);

// One network id per given text, in the given order: the first network the hub's network
// service lists whose id, else name, is the text.
core::Result<std::vector<std::string>> resolveNetworkIDsOrNames(
    const core::Context& ctx, const openstack::Hub& hub, const std::vector<std::string>& texts);

}  // namespace controller
