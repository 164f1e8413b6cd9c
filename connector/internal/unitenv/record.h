// An environment that holds its four values itself, so that a dependency record can own its
// environment (by shared ownership) instead of borrowing the one it was made from.
//
//   auto env = unitenv::Copy(app_env);  // the root hands copies to its children
//   auto env = std::make_shared<unitenv::Record>(cfg, "ZarnVeltConnector", info, registrar);
#pragma once

#include <memory>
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

// A record of `from`'s values; its registrar works on the same registry as `from`'s.
inline std::shared_ptr<const Env> Copy(const Env& from) {
  return std::make_shared<const Record>(from.Config(), from.ErrorDomain(), from.ExeInfo(),
                                        from.Registrar());
}

}  // namespace unitenv
