// Domain: what the application takes from the entry point. A plain record: the application
// and the units it builds share the environment for as long as they live.
#pragma once

#include <memory>

#include "connector/internal/unitenv/env.h"

namespace zvcapp {

struct Domain {
  // The unit environment: the configuration, the error domain "ZarnVeltConnector", the build
  // identity and the one metrics registrar; the units below answer the same four values.
  std::shared_ptr<const unitenv::Env> env;
};

}  // namespace zvcapp
