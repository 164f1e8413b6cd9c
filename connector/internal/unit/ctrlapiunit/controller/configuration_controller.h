// The configuration controller: changes of the appliance configuration (storage policy, VA
// flavor and networks). This build does not offer them yet: every update answers
// kNotAvailableYet.
#pragma once

#include <memory>

#include "connector/internal/unit/ctrlapiunit/controller/controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/domain.h"

namespace controller {

std::shared_ptr<ConfigurationController> NewConfigurationController(Domain domain);

}  // namespace controller
