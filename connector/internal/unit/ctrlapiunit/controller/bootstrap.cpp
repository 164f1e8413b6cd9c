#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"

#include "connector/internal/unit/ctrlapiunit/controller/controller.h"

namespace controller {

Bootstrap NewBootstrap(Domain) {
  return [](const core::Context&) -> core::Error { return kNotAvailableYet; };
}

}  // namespace controller
