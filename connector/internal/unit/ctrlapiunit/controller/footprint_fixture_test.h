// The surroundings of the tests of the connector's footprint on the cluster (the bootstrap and
// the configuration route): a fake cluster that knows the connector's user, a fresh database,
// and the registration settings that name the footprint.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "connector/internal/unit/ctrlapiunit/controller/domain.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/zarnvelt_hub.h"
#include "testing/pg/temp_database.h"
#include "testing/unit_env.h"

namespace controller {

inline constexpr char kFootprintDomainName[] = "zarn-velt";
inline constexpr char kFootprintProjectName[] = "zv-va";
inline constexpr char kFootprintPolicyName[] = "zv-default";

class FootprintTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_shared<tmtest::UnitEnv>();
    env_->cfg.registration.domain_name = kFootprintDomainName;
    env_->cfg.registration.va_project_name = kFootprintProjectName;
    env_->cfg.registration.storage_policy_name = kFootprintPolicyName;
    AddClusterUser(cluster_);
  }

  // The connector's user is a user of the identity service, as on a real cluster.
  static void AddClusterUser(clusterfake::HubEnv& env) {
    const clusterfake::Keystone::User user;
    env.cluster.identity().Add(
        "users", {{"id", user.id}, {"name", user.name}, {"domain_id", env.domain_id}});
  }

  // The controllers' record over `cluster` (this test's cluster when null) and the database.
  Domain NewDomain(const clusterfake::HubEnv* cluster = nullptr) {
    Domain d;
    d.env = env_;
    d.zv_hub = clusterfake::NewZarnVeltHub(cluster ? *cluster : cluster_);
    d.db = std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
    d.config_store =
        std::shared_ptr<database::ZarnVeltConfigStore>(d.db, &Database().ZarnVeltConfigStore());
    return d;
  }

  std::shared_ptr<tmtest::UnitEnv> env_;
  clusterfake::HubEnv cluster_;
};

}  // namespace controller
