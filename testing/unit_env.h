// A unit environment whose four values a test sets, and may change while the units it was
// handed to run (a unit reads the configuration when it needs it).
//
//   auto env = std::make_shared<tmtest::UnitEnv>();
//   env->cfg.provisioning.timeout = 30min;
//   domain.env = env;
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "connector/internal/unitenv/env.h"

namespace tmtest {

class UnitEnv final : public unitenv::Env {
 public:
  const config::Config& Config() const override { return cfg; }
  std::string ErrorDomain() const override { return error_domain; }
  exe::Info ExeInfo() const override { return info; }
  const scribe::Registrar& Registrar() const override { return registrar; }

  config::Config cfg;
  std::string error_domain = "ZarnVeltConnector";
  exe::Info info;
  scribe::Registrar registrar{std::nullopt, "", std::make_shared<scribe::Registry>()};
};

}  // namespace tmtest
