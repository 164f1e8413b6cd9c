// The unit environment the entry point prepares: build identity, error domain, configuration
// and the one metrics registrar.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/zvcapp/domain.h"

namespace cli {

class AppDomain final : public zvcapp::Domain {
 public:
  AppDomain(exe::Info info, std::string error_domain, std::shared_ptr<const config::Config> cfg,
            scribe::Registrar registrar)
      : info_(std::move(info)),
        error_domain_(std::move(error_domain)),
        cfg_(std::move(cfg)),
        registrar_(std::move(registrar)) {}

  const config::Config& Config() const override { return *cfg_; }
  std::string ErrorDomain() const override { return error_domain_; }
  exe::Info ExeInfo() const override { return info_; }
  const scribe::Registrar& Registrar() const override { return registrar_; }

 private:
  exe::Info info_;
  std::string error_domain_;
  std::shared_ptr<const config::Config> cfg_;
  scribe::Registrar registrar_;
};

}  // namespace cli
