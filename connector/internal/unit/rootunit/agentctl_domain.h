// Agent control's environment: the root's environment, the shared things the root unit
// created, and the cluster hub's OpenStack hub, taken once.
#pragma once

#include <memory>

#include "connector/internal/unit/agentctlunit/domain.h"

namespace rootunit {

// Answers Config, ErrorDomain, ExeInfo and Registrar from the borrowed environment, and everything
// else from the shared pointers it holds. The OpenStack hub is asked of the cluster hub once, in
// the constructor, and then returned as stored.
class agentctlDomain final : public agentctlunit::Domain {
 public:
  // `env` must outlive the domain.
  agentctlDomain(const unitenv::Env& env, httpcx::ClientBuilder hcb,
                 std::shared_ptr<zarnvelt::Hub> zv_hub, std::shared_ptr<eventbus::Bus> event_bus,
                 std::shared_ptr<logic::Model> model, std::shared_ptr<database::Database> db)
      : env_(env),
        hcb_(std::move(hcb)),
        zv_hub_(std::move(zv_hub)),
        event_bus_(std::move(event_bus)),
        model_(std::move(model)),
        db_(std::move(db)),
        openstack_(zv_hub_->Openstack()) {}

  const config::Config& Config() const override { return env_.Config(); }
  std::shared_ptr<zarnvelt::Hub> ZarnVelt() const override { return zv_hub_; }
  std::shared_ptr<database::Database> Database() const override { return db_; }
  std::string ErrorDomain() const override { return env_.ErrorDomain(); }
  std::shared_ptr<eventbus::Bus> EventBus() const override { return event_bus_; }
  exe::Info ExeInfo() const override { return env_.ExeInfo(); }
  httpcx::ClientBuilder HCB() const override { return hcb_; }
  std::shared_ptr<logic::Model> Model() const override { return model_; }
  std::shared_ptr<openstack::Hub> Openstack() const override { return openstack_; }
  const scribe::Registrar& Registrar() const override { return env_.Registrar(); }

 private:
  // Borrowed, not owned: the domain holds only a reference, hence the lifetime rule on the
  // constructor.
  const unitenv::Env& env_;
  httpcx::ClientBuilder hcb_;
  std::shared_ptr<zarnvelt::Hub> zv_hub_;
  std::shared_ptr<eventbus::Bus> event_bus_;
  std::shared_ptr<logic::Model> model_;
  std::shared_ptr<database::Database> db_;
  // Declared after zv_hub_ so that its initializer, which reads the member zv_hub_, sees the
  // moved-in pointer rather than the moved-from parameter.
  std::shared_ptr<openstack::Hub> openstack_;
};

}  // namespace rootunit
