/*
 * Exercises ClientFactories against in-process fakes. One fake HTTP server hosts the backup
 * account server that issues tokens, the ZVMS fake and the account server, while a second one
 * hosts the panel. The fixture registers matching credentials and points the unit config at the
 * panel. Each test builds fresh factories and checks the results through recorded requests, issued
 * tokens and the per-client metric series. The tests cover credential rejection, per-request
 * tokens, metering labels, URL parse errors and panel login.
 */
#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/idp-manager/kpx_cluster.h"
#include "pkg/clocking/clock.h"
#include "pkg/scribe/registry.h"
#include "testing/cloudfake/account_server.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/metric_labels.h"
#include "testing/cloudfake/zvms.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/unit_env.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const uuidx::UUID kRegistration = *uuidx::UUID::Parse("3f2c1b0a-9e8d-4c7b-a6f5-e4d3c2b1a098");
const uuidx::UUID kTenant = *uuidx::UUID::Parse("0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b");
const app_info::AppInfo kFactoryApp = *app_info::New("tethermill", "1.0.0", "1");

// The labels of each http_requests_total series as "method endpoint status".
std::vector<std::string> Series(const httpmetrics::Metrics& m) {
  std::vector<std::string> out;
  // `labels` is a non-const reference, so operator[] can be used on it directly.
  for (auto& labels : cloudfake::RequestSeries(m)) {
    out.push_back(labels["method"] + " " + labels["endpoint"] + " " + labels["status"]);
  }
  return out;
}

class ClientFactoriesTest : public ::testing::Test {
 protected:
  // The credentials registered here are the same ones Registered() puts on the registration, so
  // token requests succeed.
  ClientFactoriesTest() {
    bas_.AddClient("client-1", "secret-1");
    zvms_.AddRegistration(kRegistration.String());
    env_->cfg.registration.client_timeout = 30s;
    // The panel address comes from the config, while its port is passed separately through the
    // StorageClientOptions in Factories().
    env_->cfg.zarn_velt_cluster.address = panel_.Url();
    env_->cfg.zarn_velt_cluster.username = "panel-admin";
    env_->cfg.zarn_velt_cluster.password = core::Secret("panel-password");
  }

  logic::Registration Registered() const {
    logic::Registration reg;
    reg.uuid = kRegistration;
    // All three cloud fakes share this server, so a single datacenter URL reaches the token
    // issuer, ZVMS and the account server.
    reg.datacenter_url = server_.Url();
    reg.client_id = "client-1";
    reg.client_secret = core::Secret("secret-1");
    return reg;
  }

  std::shared_ptr<const ClientFactories> Factories() const {
    kpx_client::StorageClientOptions panel;
    panel.port = std::to_string(panel_server_.Port());
    return std::make_shared<const ClientFactories>(env_, httpcx::ClientBuilder(clocking::Real()),
                                                   metrics_, kFactoryApp, panel);
  }

  // The Authorization headers of the recorded requests of `method` on `path`.
  std::vector<std::string> Bearers(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests(method, path))
      out.push_back(r.headers.Get("Authorization"));
    return out;
  }

  httpfake::Server server_;
  cloudfake::BackupAccountServer bas_{server_};
  cloudfake::Zvms zvms_{server_};
  cloudfake::AccountServer accounts_{server_};
  httpfake::Server panel_server_;
  clusterfake::Panel panel_{panel_server_};
  // Shared with every ClientFactories built, so config edits made later in a test are seen by
  // factories created afterwards.
  std::shared_ptr<tmtest::UnitEnv> env_ = std::make_shared<tmtest::UnitEnv>();
  std::shared_ptr<ClientMetrics> metrics_ = NewClientMetrics();
  core::Context ctx_ = core::Context::Background();
};

// Each case feeds both cloud factories: an absent value and an empty value, for the id and for the
// secret.
TEST_F(ClientFactoriesTest, MissingCredentialsFailWithTheRegistrationAndSendNothing) {
  struct Case {
    const char* label;
    std::optional<std::string> id;
    std::optional<core::Secret> secret;
    std::string want;
  };
  const std::string uuid = kRegistration.String();
  const Case cases[] = {
      {"no client id", std::nullopt, core::Secret("s"),
       "registration " + uuid + " has no client id"},
      {"empty client id", "", core::Secret("s"), "registration " + uuid + " has no client id"},
      {"no secret", "client-1", std::nullopt, "registration " + uuid + " has no client secret"},
      {"empty secret", "client-1", core::Secret(""),
       "registration " + uuid + " has no client secret"},
  };
  auto factories = Factories();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logic::Registration reg = Registered();
    reg.client_id = c.id;
    reg.client_secret = c.secret;
    EXPECT_THAT(factories->NewZarnVeltService(reg), tmtest::ErrorTextIs(c.want));
    EXPECT_THAT(factories->NewAccountServer(reg), tmtest::ErrorTextIs(c.want));
  }
  // The check runs after all eight rejected calls, proving that none of them sent a request.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// Two ZVMS calls should trigger two token issues in order, and each call should carry its own
// token.
TEST_F(ClientFactoriesTest, ZvmsCallsCarryANewTokenEachAndAreMetered) {
  auto zvms = Factories()->NewZarnVeltService(Registered());
  ASSERT_OK(zvms);
  const std::string path = "/api/zarn_velt/v1/registrations/" + kRegistration.String();
  ASSERT_OK((*zvms)->UpdateCluster(ctx_, kRegistration, client::ClusterSpec{}));
  ASSERT_OK((*zvms)->UnRegisterCluster(ctx_, kRegistration));

  EXPECT_THAT(bas_.Issued(), ElementsAre("at-1", "at-2"));
  EXPECT_THAT(Bearers("PATCH", path), ElementsAre("Bearer at-1"));
  EXPECT_THAT(Bearers("DELETE", path), ElementsAre("Bearer at-2"));
  // "POST * 200" is the token request, metered under the ZVMS client's series because it shares
  // that client.
  EXPECT_THAT(Series(*metrics_->ZarnVeltService()),
              ::testing::UnorderedElementsAre("POST * 200", "PATCH * 204", "DELETE * 204"));
  // Empty because the token requests went over the ZVMS client and not a separate BAS client.
  EXPECT_THAT(Series(*metrics_->BAS()), IsEmpty());
}

TEST_F(ClientFactoriesTest, AccountServerCallsCarryATokenAndAreMeteredPerEndpoint) {
  // Seeds a partner tenant whose parent is the default UUID, so the Get below has a record to
  // return.
  accounts_.PutTenant(kTenant.String(), R"({"id":")" + kTenant.String() +
                                            R"(","kind":"partner","parent_id":")" +
                                            uuidx::UUID().String() + R"("})");
  auto api = Factories()->NewAccountServer(Registered());
  ASSERT_OK(api);
  auto tenant = api->Tenants().Tenant(kTenant.String()).Get(ctx_, false);
  ASSERT_OK(tenant);

  // One API call means one token: the gate saw only "at-1", and the issuer issued only that one.
  EXPECT_THAT(accounts_.Gate().Tokens(), ElementsAre("at-1"));
  EXPECT_THAT(bas_.Issued(), ElementsAre("at-1"));
  auto series = Series(*metrics_->BAS());
  EXPECT_THAT(series, ::testing::Contains(::testing::StartsWith("GET ")));
  // Account-server requests are labelled with a named endpoint, so no series may fall under "*".
  EXPECT_THAT(series, ::testing::Not(::testing::Contains("GET * 200")));  // named endpoint
  EXPECT_THAT(Series(*metrics_->ZarnVeltService()), IsEmpty());
}

TEST_F(ClientFactoriesTest, AnUnparsableDatacenterUrlIsNamed) {
  logic::Registration reg = Registered();
  // The unclosed IPv6 bracket makes parsing fail. The credentials are valid, so the parse error is
  // the one reached.
  reg.datacenter_url = "http://[::1";
  EXPECT_THAT(Factories()->NewAccountServer(reg),
              tmtest::ErrorTextIs(::testing::StartsWith("parse datacenter URL \"http://[::1\" "
                                                        "for registration " +
                                                        kRegistration.String() + ": ")));
}

TEST_F(ClientFactoriesTest, ThePanelManagerLogsInWithTheConfiguredUser) {
  auto manager = Factories()->NewKPXCluster(ctx_);
  ASSERT_OK(manager);
  // One factory call should produce exactly one panel login.
  EXPECT_EQ(panel_.Logins(), 1u);
  // The unknown domain should produce an error whose text contains "not".
  EXPECT_THAT((*manager)->FindIdp(ctx_, "no-such-domain", "idp"), tmtest::ErrorHasText("not"));

  // Only factories created after this edit see the wrong password; the login then fails with the
  // panel's authentication error.
  env_->cfg.zarn_velt_cluster.password = core::Secret("wrong");
  EXPECT_THAT(Factories()->NewKPXCluster(ctx_),
              tmtest::ErrorTextIs(::testing::StartsWith("KPX authentication failed: ")));
}

}  // namespace
}  // namespace controller
