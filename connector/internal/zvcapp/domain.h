// What the application needs from the entry point; the same four operations form the
// environment of every unit.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/config/config.h"
#include "connector/internal/exe/info.h"
#include "pkg/scribe/registrar.h"

namespace zvcapp {

class Domain {
 public:
  virtual ~Domain() = default;
  virtual const config::Config& Config() const = 0;
  virtual std::string ErrorDomain() const = 0;  // "ZarnVeltConnector"
  virtual exe::Info ExeInfo() const = 0;
  virtual const scribe::Registrar& Registrar() const = 0;
};

}  // namespace zvcapp
