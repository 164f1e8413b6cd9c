// The control-API unit's environment: the root's environment and the shared things the root
// unit created.
#pragma once

#include <memory>

#include "connector/internal/unit/ctrlapiunit/domain.h"

namespace rootunit {

// Passes the root's environment and shared objects to the control-API unit. Config, ErrorDomain,
// ExeInfo and Registrar go to the borrowed environment; the rest are returned from members set
// once in the constructor.
class ctrlDomain final : public ctrlapiunit::Domain {
 public:
  // `env` must outlive the domain; `config_store` is the database's store.
  ctrlDomain(const unitenv::Env& env, httpcx::ClientBuilder hcb,
             std::shared_ptr<eventbus::Bus> event_bus, std::shared_ptr<logic::Model> model,
             database::ZarnVeltConfigStore& config_store, std::shared_ptr<database::Database> db,
             std::shared_ptr<zarnvelt::Hub> zv_hub)
      : env_(env),
        hcb_(std::move(hcb)),
        event_bus_(std::move(event_bus)),
        model_(std::move(model)),
        config_store_(config_store),
        db_(std::move(db)),
        zv_hub_(std::move(zv_hub)) {}

  const config::Config& Config() const override { return env_.Config(); }
  // Hands out a mutable store from a const method; this compiles because the member is a
  // reference, and the method's constness does not reach the referenced object.
  database::ZarnVeltConfigStore& ConfigStore() const override { return config_store_; }
  std::shared_ptr<zarnvelt::Hub> ZarnVeltHub() const override { return zv_hub_; }
  std::shared_ptr<database::Database> Database() const override { return db_; }
  std::string ErrorDomain() const override { return env_.ErrorDomain(); }
  std::shared_ptr<eventbus::Bus> EventBus() const override { return event_bus_; }
  exe::Info ExeInfo() const override { return env_.ExeInfo(); }
  httpcx::ClientBuilder HCB() const override { return hcb_; }
  std::shared_ptr<logic::Model> Model() const override { return model_; }
  const scribe::Registrar& Registrar() const override { return env_.Registrar(); }

 private:
  // Only a reference, so the environment must outlive the domain.
  const unitenv::Env& env_;
  httpcx::ClientBuilder hcb_;
  std::shared_ptr<eventbus::Bus> event_bus_;
  std::shared_ptr<logic::Model> model_;
  // Neither owned nor reference-counted by this member; it stays valid only while the database it
  // belongs to does.
  database::ZarnVeltConfigStore& config_store_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<zarnvelt::Hub> zv_hub_;
};

}  // namespace rootunit
