// What every unit receives: the configuration, the error domain, the build identity and the
// metrics registrar. The application's domain and every unit's environment offer these four.
#pragma once

#include <string>

#include "connector/internal/config/config.h"
#include "connector/internal/exe/info.h"
#include "pkg/scribe/registrar.h"

namespace unitenv {

class Env {
 public:
  virtual ~Env() = default;
  virtual const config::Config& Config() const = 0;
  virtual std::string ErrorDomain() const = 0;  // "ZarnVeltConnector"
  virtual exe::Info ExeInfo() const = 0;
  virtual const scribe::Registrar& Registrar() const = 0;
};

}  // namespace unitenv
