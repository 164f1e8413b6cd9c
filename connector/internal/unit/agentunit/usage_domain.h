// The usage job's view of its agent unit: a record of what the usage runs use, taken from the
// unit's domain when the unit is made; it owns (shares) everything it returns.
#pragma once

#include <memory>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/unit/usageunit/domain.h"
#include "connector/internal/unitenv/env.h"

namespace agentunit {

class usageDomain final : public usageunit::Domain {
 public:
  usageDomain(std::shared_ptr<const unitenv::Env> env, httpcx::ClientBuilder hcb,
              std::shared_ptr<cloud::Hub> cloud_hub, std::shared_ptr<zarnvelt::Hub> zv_hub,
              logic::InfraInfo infra_info, std::shared_ptr<database::Database> db)
      : env_(std::move(env)),
        hcb_(std::move(hcb)),
        cloud_hub_(std::move(cloud_hub)),
        zv_hub_(std::move(zv_hub)),
        infra_info_(std::move(infra_info)),
        db_(std::move(db)) {}

  const config::Config& Config() const override { return env_->Config(); }
  std::shared_ptr<database::Database> Database() const override { return db_; }
  std::shared_ptr<zarnvelt::Hub> ZarnVelt() const override { return zv_hub_; }
  httpcx::ClientBuilder HCB() const override { return hcb_; }
  const logic::InfraInfo& InfraInfo() const override { return infra_info_; }

 private:
  std::shared_ptr<const unitenv::Env> env_;
  httpcx::ClientBuilder hcb_;
  // Kept with the unit's other services; the usage runs reach the cloud through their own
  // clients.
  std::shared_ptr<cloud::Hub> cloud_hub_;
  std::shared_ptr<zarnvelt::Hub> zv_hub_;
  logic::InfraInfo infra_info_;
  std::shared_ptr<database::Database> db_;
};

}  // namespace agentunit
