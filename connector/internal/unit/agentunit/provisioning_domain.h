// The provisioning coordinator's view of its agent unit: a record of what the coordinator
// uses, taken from the unit's domain when the coordinator is made. It owns (shares) everything
// it returns, so the coordinator and the appliance deployer it builds over this domain never
// outlive what they point at.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/provisioning/domain.h"
#include "connector/internal/unitenv/env.h"

namespace agentunit {

class provisioningDomain final : public provisioning::Domain {
 public:
  provisioningDomain(std::shared_ptr<const unitenv::Env> env,
                     std::shared_ptr<database::Database> db, logic::InfraInfo infra_info,
                     httpcx::ClientBuilder hcb, std::shared_ptr<cloud::Hub> cloud_hub,
                     std::shared_ptr<openstack::Hub> hub, webcp::API webcp_api,
                     std::shared_ptr<eventbus::Bus> event_bus)
      : env_(std::move(env)),
        db_(std::move(db)),
        infra_info_(std::move(infra_info)),
        hcb_(std::move(hcb)),
        cloud_hub_(std::move(cloud_hub)),
        hub_(std::move(hub)),
        webcp_api_(std::move(webcp_api)),
        event_bus_(std::move(event_bus)) {}

  httpcx::ClientBuilder ClientBuilder() const override { return hcb_; }
  std::shared_ptr<cloud::Hub> Cloud() const override { return cloud_hub_; }
  const config::Config& Config() const override { return env_->Config(); }
  std::shared_ptr<database::Database> Database() const override { return db_; }
  std::string ErrorDomain() const override { return env_->ErrorDomain(); }
  std::shared_ptr<eventbus::Bus> EventBus() const override { return event_bus_; }
  exe::Info ExeInfo() const override { return env_->ExeInfo(); }
  const logic::InfraInfo& InfraInfo() const override { return infra_info_; }
  std::shared_ptr<openstack::Hub> Openstack() const override { return hub_; }
  const scribe::Registrar& Registrar() const override { return env_->Registrar(); }
  webcp::API WebCP() const override { return webcp_api_; }

 private:
  std::shared_ptr<const unitenv::Env> env_;
  std::shared_ptr<database::Database> db_;
  logic::InfraInfo infra_info_;
  httpcx::ClientBuilder hcb_;
  std::shared_ptr<cloud::Hub> cloud_hub_;
  std::shared_ptr<openstack::Hub> hub_;
  webcp::API webcp_api_;
  std::shared_ptr<eventbus::Bus> event_bus_;
};

}  // namespace agentunit
