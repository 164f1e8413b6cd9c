// An environment that holds its four values itself, so that the dependency records of the
// units can own their environment (by shared ownership) instead of borrowing it.
//
//   app.env = std::make_shared<const unitenv::Record>(cfg, "ZarnVeltConnector", info, registrar);
#pragma once

#include <string>

#include "connector/internal/unitenv/env.h"

namespace unitenv {

class Record final : public Env {
 public:
  Record(config::Config cfg, std::string error_domain, exe::Info info, scribe::Registrar registrar)
      : cfg_(std::move(cfg)),
        error_domain_(std::move(error_domain)),
        info_(std::move(info)),
        registrar_(std::move(registrar)) {}

  const config::Config& Config() const override { return cfg_; }
  std::string ErrorDomain() const override { return error_domain_; }
  exe::Info ExeInfo() const override { return info_; }
  const scribe::Registrar& Registrar() const override { return registrar_; }

 private:
  config::Config cfg_;
  std::string error_domain_;
  exe::Info info_;
  scribe::Registrar registrar_;
};

}  // namespace unitenv
