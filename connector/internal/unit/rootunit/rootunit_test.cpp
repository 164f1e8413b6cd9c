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
    env_ = std::make_shared<TestDomain>(db().Options(), cluster_.Config());
  }

  // The root factory whose children keep their records and are made by `child` (none when
  // empty).
  jobx::JobFactory Factory(
      std::function<jobx::JobFactory(const ctrlapiunit::Domain&)> child = nullptr) {
    return newFactory(env_, [this, child](ctrlapiunit::Domain ctrl, agentctlunit::Domain agentctl) {
      ctrl_ = std::make_shared<const ctrlapiunit::Domain>(std::move(ctrl));
      agentctl_ = std::make_shared<const agentctlunit::Domain>(std::move(agentctl));
      if (!child) return std::vector<jobx::JobFactory>{};
      return std::vector<jobx::JobFactory>{child(*ctrl_)};
    });
  }

  clusterfake::Cluster cluster_;
  std::shared_ptr<TestDomain> env_;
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

  // Both hold the root's own environment: its four operations answer the same values below.
  EXPECT_EQ(ctrl_->env, env_);
  EXPECT_EQ(agentctl_->env, env_);
  // One of each shared thing for the process.
  EXPECT_EQ(agentctl_->openstack, agentctl_->zv_hub->Openstack());
  EXPECT_EQ(ctrl_->zv_hub, agentctl_->zv_hub);
  EXPECT_EQ(ctrl_->db, agentctl_->db);
  EXPECT_EQ(ctrl_->config_store.get(), &ctrl_->db->ZarnVeltConfigStore());
  EXPECT_EQ(ctrl_->model, agentctl_->model);
  EXPECT_EQ(ctrl_->event_bus, agentctl_->event_bus);
  ASSERT_NE(ctrl_->event_bus, nullptr);
  EXPECT_EQ(agentctl_->clock, clocking::Real());
  // Each user gets its own copy of the builder, with the process's user agent.
  httpcx::ClientBuilder changed = ctrl_->hcb.WithUserAgent("other");
  EXPECT_EQ(changed.user_agent(), "other");
  EXPECT_EQ(ctrl_->hcb.user_agent(), "tethermill/1.44.0+924");
  EXPECT_EQ(agentctl_->hcb.user_agent(), "tethermill/1.44.0+924");

  // The model works on the migrated database.
  ASSERT_OK(ctrl_->model->Registrations()->List(log_ctx_));

  // The process and HTTP client collectors are registered (the latter without namespace).
  const std::string before = Expose(env_->Registrar());
  EXPECT_NE(before.find("connector_info{"), std::string::npos) << before;
  EXPECT_NE(before.find("openstack"), std::string::npos) << before;
  EXPECT_TRUE(env_->Registrar().Register(scribe::NamedCollector("again", httpcl::NewMetrics())))
      << "the HTTP client metrics are registered already";

  EXPECT_OK(built->job(log_ctx_));
  EXPECT_OK(built->closer());
  EXPECT_EQ(Expose(env_->Registrar()), "") << "the closer unregistered every collector";
  EXPECT_THAT(ctrl_->model->Registrations()->List(log_ctx_), tmtest::ErrorHasText("closed"))
      << "the database was closed";
}

// The children point at what the root created: the root's closer closes them first, while
// the database and the collectors are still there, and releases its own things after them.
TEST_F(RootUnitTest, ChildrenAreClosedBeforeWhatTheyPointAt) {
  std::vector<std::string> trail;
  auto built = Factory([&](const ctrlapiunit::Domain& ctrl) {
    std::shared_ptr<logic::Model> model = ctrl.model;
    return jobx::JobFactory([&trail, model](const core::Context&) -> core::Result<jobx::Created> {
      iox::CloseFunc closer = [&trail, model]() -> core::Error {
        auto listed = model->Registrations()->List(core::Context::Background());
        trail.push_back(listed.ok() ? "child closed, database open"
                                    : "child closed after the database: " + listed.error().text());
        return {};
      };
      return jobx::Created{[](const core::Context&) { return core::Error(); }, closer};
    });
  })(log_ctx_);
  ASSERT_OK(built);
  EXPECT_OK(built->job(log_ctx_));
  EXPECT_NE(Expose(env_->Registrar()), "");
  EXPECT_OK(built->closer());
  EXPECT_EQ(trail, std::vector<std::string>{"child closed, database open"});
  EXPECT_EQ(Expose(env_->Registrar()), "") << "the root's own closers ran after the child's";
  EXPECT_THAT(ctrl_->model->Registrations()->List(log_ctx_), tmtest::ErrorHasText("closed"));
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
  EXPECT_EQ(Value("SELECT count(*) FROM schema_migrations"), "31");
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
