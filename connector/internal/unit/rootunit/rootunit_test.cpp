#include "connector/internal/unit/rootunit/rootunit.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <chrono>

#include "connector/internal/httpcl/metrics.h"
#include "pkg/http/server/listener.h"
#include "pkg/logcore/context.h"
#include "pkg/scribe/composite_collector.h"
#include "testing/clusterfake/cluster.h"
#include "testing/clusterfake/config_section.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"
#include "testing/pg/temp_database.h"

namespace rootunit {
namespace {

class TestDomain final : public unitenv::Env {
 public:
  TestDomain(const database::Options& db, const clusterfake::ClusterConfig& c) {
    cfg_.metrics.namespace_ = "connector";
    cfg_.database.host = db.host;
    cfg_.database.port = db.port;
    cfg_.database.username = db.username;
    cfg_.database.name = db.name;
    cfg_.zarn_velt_cluster = clusterfake::ConfigSection(c);
  }
  const config::Config& Config() const override { return cfg_; }
  std::string ErrorDomain() const override { return "ZarnVeltConnector"; }
  exe::Info ExeInfo() const override {
    return {"tethermill", "1.44.0", "924", "2026-07-16T10:31:27Z", "abc", ""};
  }
  const scribe::Registrar& Registrar() const override { return registrar_; }

  config::Config cfg_;

 private:
  scribe::Registrar registrar_{std::nullopt, "connector", std::make_shared<scribe::Registry>()};
};

std::string Expose(const scribe::Registrar& r) {
  return prometheus::TextSerializer().Serialize(r.Gatherer()->Collect());
}

class RootUnitTest : public tmtest::PgDatabaseTest {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = std::make_unique<TestDomain>(db().Options(), cluster_.Config());
  }

  // The root factory whose children only keep their environments.
  jobx::JobFactory Factory() {
    return newFactory(*env_, [this](std::shared_ptr<const ctrlapiunit::Domain> ctrl,
                                    std::shared_ptr<const agentctlunit::Domain> agentctl) {
      ctrl_ = ctrl;
      agentctl_ = agentctl;
      return std::vector<jobx::JobFactory>{};
    });
  }

  clusterfake::Cluster cluster_;
  std::unique_ptr<TestDomain> env_;
  tmtest::LogCapture logs_;
  core::Context log_ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
  std::shared_ptr<const ctrlapiunit::Domain> ctrl_;
  std::shared_ptr<const agentctlunit::Domain> agentctl_;
};

TEST_F(RootUnitTest, ChildrenGetTheSharedThingsAndTheRootsEnvironment) {
  auto built = Factory()(log_ctx_);
  ASSERT_OK(built);
  ASSERT_TRUE(ctrl_ && agentctl_);
  EXPECT_EQ(cluster_.LoginScopes(), std::vector<std::string>{R"({"domain":{"id":"d-default"}})"});

  // The four operations of the root's environment answer its values in both. Agent control
  // owns a copy of them, whose registrar works on the root's registry.
  ASSERT_NE(agentctl_->env, nullptr);
  for (const unitenv::Env* e :
       {static_cast<const unitenv::Env*>(ctrl_.get()), agentctl_->env.get()}) {
    EXPECT_EQ(e->Config().metrics.namespace_, "connector");
    EXPECT_EQ(e->Config().database.name, env_->Config().database.name);
    EXPECT_EQ(e->ErrorDomain(), "ZarnVeltConnector");
    EXPECT_EQ(e->ExeInfo().build_number, "924");
    EXPECT_EQ(e->Registrar().Gatherer(), env_->Registrar().Gatherer());
  }
  EXPECT_EQ(&ctrl_->Config(), &env_->Config());
  // One of each shared thing for the process.
  EXPECT_EQ(agentctl_->openstack, agentctl_->zv_hub->Openstack());
  EXPECT_EQ(ctrl_->ZarnVeltHub(), agentctl_->zv_hub);
  EXPECT_EQ(ctrl_->Database(), agentctl_->db);
  EXPECT_EQ(&ctrl_->ConfigStore(), &ctrl_->Database()->ZarnVeltConfigStore());
  EXPECT_EQ(ctrl_->Model(), agentctl_->model);
  EXPECT_EQ(ctrl_->EventBus(), agentctl_->event_bus);
  ASSERT_NE(ctrl_->EventBus(), nullptr);
  EXPECT_EQ(agentctl_->clock, clocking::Real());
  // Each user gets its own copy of the builder, with the process's user agent.
  httpcx::ClientBuilder changed = ctrl_->HCB().WithUserAgent("other");
  EXPECT_EQ(changed.user_agent(), "other");
  EXPECT_EQ(ctrl_->HCB().user_agent(), "tethermill/1.44.0+924");
  EXPECT_EQ(agentctl_->hcb.user_agent(), "tethermill/1.44.0+924");

  // The model works on the migrated database.
  ASSERT_OK(ctrl_->Model()->Registrations()->List(log_ctx_));

  // The process and HTTP client collectors are registered (the latter without namespace).
  const std::string before = Expose(env_->Registrar());
  EXPECT_NE(before.find("connector_info{"), std::string::npos) << before;
  EXPECT_NE(before.find("openstack"), std::string::npos) << before;
  EXPECT_TRUE(env_->Registrar().Register(scribe::NamedCollector("again", httpcl::NewMetrics())))
      << "the HTTP client metrics are registered already";

  EXPECT_OK(built->job(log_ctx_));
  EXPECT_OK(built->closer());
  EXPECT_EQ(Expose(env_->Registrar()), "") << "the closer unregistered every collector";
  EXPECT_THAT(ctrl_->Model()->Registrations()->List(log_ctx_), tmtest::ErrorHasText("closed"))
      << "the database was closed";
}

TEST_F(RootUnitTest, AFailedClusterLoginReleasesWhatWasCreated) {
  env_->cfg_.zarn_velt_cluster.password = core::Secret("not-the-password");
  auto built = Factory()(log_ctx_);
  ASSERT_THAT(built, tmtest::ErrorTextIs(
                         ::testing::StartsWith("failed to authenticate with zarn velt cluster: ")));
  EXPECT_THAT(built, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr("not-the-password"))));
  EXPECT_EQ(logs_.Text().find("not-the-password"), std::string::npos);
  EXPECT_FALSE(ctrl_ || agentctl_) << "no child was made";
  EXPECT_EQ(Expose(env_->Registrar()), "") << "collectors unregistered again";
  // The database was migrated and its pool closed: no connection of ours is left.
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "29");
  EXPECT_EQ(Value("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db().name() +
                  "' AND pid <> pg_backend_pid()"),
            "0");
}

// The database is set up while the cluster login runs; a database that fails ends the login
// instead of waiting for it.
TEST_F(RootUnitTest, AFailedDatabaseEndsTheLoginAndReleasesWhatWasCreated) {
  // A cluster that takes connections and never answers: only the end of the login's context
  // ends the login before its own time-outs and tries (minutes).
  auto silent = server::ListenTcp("127.0.0.1:0");
  ASSERT_OK(silent);
  env_->cfg_.zarn_velt_cluster.address =
      "http://127.0.0.1:" + std::to_string(silent->port()) + "/v3";
  ASSERT_FALSE(db().Exec(
      "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL "
      "DEFAULT NOW()); INSERT INTO schema_migrations (id) VALUES ('9999_unknown')"));

  const auto start = std::chrono::steady_clock::now();
  auto built = Factory()(log_ctx_);
  ASSERT_THAT(built,
              tmtest::ErrorTextIs(
                  "failed to set up database: failed to initialize database: failed to apply "
                  "migrations: unknown migration in database: 9999_unknown"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the login was ended, not waited for";
  EXPECT_FALSE(ctrl_ || agentctl_) << "no child was made";
  EXPECT_EQ(Expose(env_->Registrar()), "") << "collectors unregistered again";
  EXPECT_EQ(Value("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db().name() +
                  "' AND pid <> pg_backend_pid()"),
            "0");
}

}  // namespace
}  // namespace rootunit
