/*
 * Tests the single sign-on setup (UpdateSelfServicePanelURL) against a temporary Postgres
 * database, a fake datacenter server that hosts the backup account server and Zvms fakes, and a
 * fake panel server. The fixture builds the model and a Domain over the test database, and stores
 * the panel domain's configuration. It also creates reconcile factories aimed at the panel fake,
 * counts published registration changes, and leaves one registration in registered_no_sso. Each
 * test calls Run or the registration controller, then checks the stored row (Row), the panel's
 * providers (Idps) and the requests each fake recorded. Some tests intercept the fakes' handlers
 * to hold or refuse calls, so they can run setups concurrently or start a deletion mid-setup.
 */
#include "connector/internal/unit/ctrlapiunit/controller/sso_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/events/events.h"
#include "connector/internal/idp-manager/mapping.h"
#include "connector/internal/logic/model.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/unit/ctrlapiunit/controller/client_factories.h"
#include "connector/internal/unit/ctrlapiunit/controller/registration_controller.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/token_getter.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/event.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/zvms.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/pg/temp_database.h"
#include "testing/reveal.h"
#include "testing/unit_env.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Dereferenced without a check, so a failing New would break every test; the same app goes to the
// domain and to the client factories.
const app_info::AppInfo kSSOApp = *app_info::New("tethermill", "1.0.0", "1");
// The partner each registration gets through UpdatePartnerInfo; OwnerRule builds the expected
// domain-admin rule from it.
const uuidx::UUID kPartner = *uuidx::UUID::Parse(cloudfake::Zvms::kPartnerID);
// Added to the panel fake and stored in the configuration; it reappears in the formatted_sso_url
// the cloud is sent.
constexpr char kSSODomainName[] = "zv-domain";
// Has no trailing slash: Run's default appends one, so tests show the stored URL is trimmed back
// to this value.
constexpr char kPanelURL[] = "https://ssp.example.com";

// Serializes through ordered_json and re-parses the text, giving a plain json that compares by
// content with the providers as Idps() parses them.
json RulesJson(const std::vector<kpx_client::KPXIDPMappingRule>& rules) {
  nlohmann::ordered_json j = rules;
  return json::parse(j.dump());
}

// Whether a rule of `mapping` names the tenant and the role pattern.
bool HasTenantRule(const json& mapping, const std::string& tenant, const std::string& pattern) {
  // Both matches must come from the same rule: a rule with remotes {type tenants, any_one_of [t]}
  // and {type role_id, any_one_of [p]} gives true, but t in one rule and p in another gives false.
  // A missing "remote" or "any_one_of" reads as an empty array, so such a rule simply does not
  // match.
  for (const json& rule : mapping) {
    bool has_tenant = false;
    bool has_pattern = false;
    for (const json& remote : rule.value("remote", json::array())) {
      const json values = remote.value("any_one_of", json::array());
      const auto names = [&](const std::string& v) {
        return std::find(values.begin(), values.end(), json(v)) != values.end();
      };
      if (remote.value("type", "") == "tenants" && names(tenant)) has_tenant = true;
      if (remote.value("type", "") == "role_id" && names(pattern)) has_pattern = true;
    }
    if (has_tenant && has_pattern) return true;
  }
  return false;
}

class SSOSetupTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // PgTest may skip (no database) or fail; the rest of SetUp needs the database, so it stops
    // here.
    if (IsSkipped() || HasFatalFailure()) return;
    env_->cfg.registration.client_timeout = 10s;
    // Points the cluster client at the panel fake; the password is what the fake checks, which is
    // why one test swaps it to make panel login fail.
    env_->cfg.zarn_velt_cluster.address = panel_.Url();
    env_->cfg.zarn_velt_cluster.username = "panel-admin";
    env_->cfg.zarn_velt_cluster.password = core::Secret("panel-password");
    auto opts = db().Options();
    // The model gets both of the database's secret keys; the tests read back both the client
    // secret and the OIDC client secret it stores.
    model_ = logic::NewModel(pool(), database::TxOptions{2, false},
                             {opts.client_secret_key, opts.oidc_client_secret_key});
    // Every provider lookup and rule builder below is scoped to this panel domain id.
    domain_id_ = panel_.resources().AddDomain(kSSODomainName);

    domain_.app = kSSOApp;
    domain_.env = env_;
    domain_.event_bus = bus_;
    domain_.registrations = model_->Registrations();
    // A no-op deleter: PgTest owns the database, so the domain's shared_ptr must never delete it.
    domain_.db = std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
    // Aliasing constructor: shares domain_.db's control block while pointing at the database's
    // config store.
    domain_.config_store = std::shared_ptr<database::ZarnVeltConfigStore>(
        domain_.db, &Database().ZarnVeltConfigStore());
    database::ZarnVeltConfiguration cfg;
    cfg.domain_id = domain_id_;
    cfg.domain_name = kSSODomainName;
    // The setup needs a stored configuration naming the panel domain; ASSERT here ends SetUp, and
    // the fixture then skips the test body.
    ASSERT_OK(domain_.db->WithTx(ctx_, [&](const core::Context& c, database::Executor& ex) {
      return domain_.config_store->UpsertConfiguration(c, ex, cfg);
    }));

    kpx_client::StorageClientOptions panel;
    panel.port = std::to_string(panel_server_.Port());
    // The panel port comes from panel_server_, so storage clients built by the factories reach the
    // fake.
    factories_ = NewReconcileFactories(std::make_shared<const ClientFactories>(
        env_, httpcx::ClientBuilder(clocking::Real()), NewClientMetrics(), kSSOApp, panel));

    // The counter lets tests tell which outcomes publish a change; returning an empty error keeps
    // the publisher from failing.
    changed_ = eventbus::Subscribe<events::EventRegistrationChanged>(
        *bus_, [this](const core::Context&, const events::EventRegistrationChanged&) {
          ++changes_;
          return core::Error();
        });
    // Registered without SSO is the usual starting state for the setup; tests that need another
    // state reassign reg_.
    reg_ = NewRegistration(logic::RegistrationStatus::kRegisteredNoSSO);
  }

  // A registration the code flow left in `status`, known to ZVMS, with its partner; at the
  // datacenter `path` below the fake's address (each registration has a datacenter of its own).
  uuidx::UUID NewRegistration(const logic::RegistrationStatus& status,
                              const std::string& path = "") {
    logic::RegistrationParams p;
    p.datacenter_url = dc_.Url() + path;
    p.registration_name = "dc";
    auto reg = model_->Registrations()->Create(ctx_, p);
    EXPECT_OK(reg);
    // Each call replaces rmx_, so IdpURL, IdpPath and the request paths tests check always refer
    // to the newest registration.
    rmx_ = uuidx::UUID::NewV4();
    zvms_.AddRegistration(rmx_.String());
    // These credentials match the bas_.AddClient calls in the tests, letting the backup account
    // server accept the registration's client.
    EXPECT_OK(model_->Registrations()->UpdateRMXRegistration(ctx_, reg->uuid, rmx_, "zvc-1",
                                                             core::Secret("zvc-secret-1")));
    EXPECT_OK(model_->Registrations()->UpdatePartnerInfo(ctx_, reg->uuid, kPartner, "Partner"));
    EXPECT_OK(model_->Registrations()->UpdateStatus(ctx_, reg->uuid, status));
    return reg->uuid;
  }

  // The context is optional so a test can pass one it cancels; otherwise the fixture's logging
  // context is used.
  core::Error Run(const std::string& url = std::string(kPanelURL) + "/",
                  const core::Context* ctx = nullptr) {
    return UpdateSelfServicePanelURL(ctx ? *ctx : ctx_, domain_, factories_, bootstrap_, reg_, url);
  }

  // On a failed read this returns a default registration, so field comparisons fail instead of
  // dereferencing an error.
  logic::Registration Row() {
    auto got = model_->Registrations()->Get(ctx_, reg_);
    EXPECT_OK(got);
    return got.ok() ? *got : logic::Registration{};
  }

  // Kept in the panel's order; tests rely on creation order, so index 0 is the global provider and
  // 1 the datacenter one.
  std::vector<json> Idps() const {
    std::vector<json> out;
    for (const auto& idp : panel_.resources().IDPs(domain_id_))
      out.push_back(json::parse(idp.dump()));
    return out;
  }

  // The issuer the global provider is expected to carry for the current rmx_.
  std::string IdpURL() const { return "https://idp.cloud.example/" + rmx_.String(); }
  std::string IdpPath() const {
    // Posted to twice per setup: first to get a client issued, then to send the login URL.
    return "/api/zarn_velt/v1/registrations/" + rmx_.String() + "/idp";
  }

  // A one-element array; tests take [0] to append or compare the single owner rule.
  json OwnerRule() const {
    return RulesJson({idpmanager::createDomainAdminMappingRule(domain_id_, kPartner.String())});
  }

  // The panel client of the tenants' rule writers (the provisioning's).
  webcp::API PanelAPI() const {
    auto url = urlx::Parse(panel_.Url());
    httpcx::ClientBuilder b(clocking::Real());
    token::Getter sessions =
        webcp::NewTokenGetter(b.WithNoRepeat().Build(), *url, "panel-admin",
                              core::Secret("panel-password"), clocking::Real());
    return webcp::NewAPI(*url,
                         b.WithNoRepeat().WithAuthMiddleware(webcp::NewAuth(sessions)).Build());
  }

  tmtest::LogCapture logs_;
  // Declared after logs_ because members initialize in declaration order and this initializer uses
  // logs_.logger().
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
  std::shared_ptr<tmtest::UnitEnv> env_ = std::make_shared<tmtest::UnitEnv>();
  httpfake::Server dc_;
  // Both cloud fakes serve on dc_, so their requests are recorded together and cleared together.
  cloudfake::BackupAccountServer bas_{dc_};
  cloudfake::Zvms zvms_{dc_};
  httpfake::Server panel_server_;
  clusterfake::Panel panel_{panel_server_};
  std::shared_ptr<logic::Model> model_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  // Declared after bus_, so the subscription is destroyed before the bus it is on.
  eventbus::Subscription changed_;
  std::atomic<int> changes_{0};
  std::atomic<int> bootstraps_{0};
  // What bootstrap_ returns; an empty error lets the setup continue, a set one makes it fail
  // before any registration check.
  core::Error bootstrap_error_;
  Bootstrap bootstrap_ = [this](const core::Context&) {
    ++bootstraps_;
    return bootstrap_error_;
  };
  std::string domain_id_;
  Domain domain_;
  reconcile::Factories factories_;
  uuidx::UUID reg_;
  uuidx::UUID rmx_;
};

// Sets up a registration without SSO and runs the setup twice to check the first result and that a
// repeat is stable.
TEST_F(SSOSetupTest, CreatesBothProvidersAndRegistersAndARepeatChangesNothing) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  ASSERT_OK(Run());

  const logic::Registration row = Row();
  EXPECT_EQ(row.status, logic::RegistrationStatus::kRegistered);
  std::vector<json> idps = Idps();
  // The global provider is created first, then the datacenter one.
  ASSERT_EQ(idps.size(), 2u);
  const json& global = idps[0];
  const json& dc = idps[1];
  EXPECT_EQ(global["name"], "Korvane Global IdP - " + dc_.Url());
  EXPECT_EQ(global["issuer"], IdpURL());
  EXPECT_EQ(dc["name"], "Korvane DC IdP");
  EXPECT_EQ(dc["issuer"], dc_.Url());
  for (const json& idp : idps) {
    EXPECT_EQ(idp["client_id"], "idp-" + rmx_.String());
    EXPECT_EQ(idp["client_secret"], "idp-secret");
    EXPECT_EQ(idp["allow_token_api_access"], true);
    EXPECT_EQ(idp["mapping"], OwnerRule());
  }
  EXPECT_EQ(row.idp_id, global["id"]);
  EXPECT_EQ(row.dc_idp_id, dc["id"]);
  EXPECT_EQ(row.self_service_panel_url, kPanelURL) << "without the trailing slash";
  EXPECT_EQ(row.oidc_client_id, "idp-" + rmx_.String());
  EXPECT_EQ(tmtest::Revealed(row.oidc_client_secret), "idp-secret");
  // One change event and one bootstrap for a single successful setup.
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(bootstraps_, 1);

  // ZVMS: the client, then the login URL built from the global provider.
  auto sent = dc_.Requests("POST", IdpPath());
  // First the request for the client, then the same endpoint with the login URL built from the new
  // global provider's id.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body), json({{"self_service_portal_url", kPanelURL}}));
  EXPECT_EQ(json::parse(sent[1].body),
            json({{"self_service_portal_url", kPanelURL},
                  {"formatted_sso_url", std::string(kPanelURL) + "/login/" + kSSODomainName + "/" +
                                            global["id"].get<std::string>()}}));
  auto console = dc_.Requests("PATCH", "/api/zarn_velt/v1/registrations/" + rmx_.String());
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(json::parse(console[0].body),
            json({{"admin_management_panel_url", "https://ssp.example.com:8888"}}));

  // Again, on the registered row: the same providers, rules and ids.
  ASSERT_OK(Run());
  // Equal lists mean no new providers, no changed client and no duplicated owner rule.
  EXPECT_EQ(Idps(), idps);
  const logic::Registration again = Row();
  EXPECT_EQ(again.idp_id, row.idp_id);
  EXPECT_EQ(again.dc_idp_id, row.dc_idp_id);
  EXPECT_EQ(again.status, logic::RegistrationStatus::kRegistered);
  // The repeat still publishes a change, even though nothing on the panel changed.
  EXPECT_EQ(changes_, 2);
  // Secrets must never reach the log.
  EXPECT_THAT(logs_.Text(), ::testing::Not(HasSubstr("idp-secret")));
}

// Refused before any call to ZVMS or the panel; the row stays as it was.
TEST_F(SSOSetupTest, RefusalsChangeNothing) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string url;
    std::string error;
    int bootstraps;
  };
  // The last field is how many times bootstrap runs: URL checks refuse before bootstrap (0), while
  // the registration checks come after it (1).
  const std::vector<Case> cases = {
      {"configuring",
       [&] { reg_ = NewRegistration(logic::RegistrationStatus::kConfiguring, "/configuring"); },
       kPanelURL, "has invalid status configuring, expected registered or registered_no_sso", 1},
      {"failed", [&] { reg_ = NewRegistration(logic::RegistrationStatus::kFailed, "/failed"); },
       kPanelURL, "has invalid status failed, expected registered or registered_no_sso", 1},
      {"no infrastructure id",
       [&] {
         logic::RegistrationParams p;
         p.datacenter_url = dc_.Url() + "/no-infra";
         auto reg = model_->Registrations()->Create(ctx_, p);
         ASSERT_OK(reg);
         reg_ = reg->uuid;
         ASSERT_OK(model_->Registrations()->UpdateStatus(
             ctx_, reg_, logic::RegistrationStatus::kRegisteredNoSSO));
       },
       kPanelURL, "has no infrastructure uuid yet", 1},
      {"no partner",
       [&] {
         reg_ = NewRegistration(logic::RegistrationStatus::kRegisteredNoSSO, "/no-partner");
         ASSERT_OK(model_->Registrations()->UpdatePartnerInfo(ctx_, reg_, uuidx::UUID(), ""));
       },
       kPanelURL, "has no partner id", 1},
      {"pending", [&] { reg_ = NewRegistration(logic::RegistrationStatus::kPending, "/pending"); },
       kPanelURL, "has invalid status pending, expected registered or registered_no_sso", 1},
      {"bootstrap fails", [&] { bootstrap_error_ = core::New("no domain"); }, kPanelURL,
       "failed to ensure zarn velt domain with projects: no domain", 1},
      {"no URL", [] {}, "", "self-service panel url cannot be empty", 0},
      {"not a web URL", [] {}, "ftp://ssp", "self-service panel url must have http or https scheme",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case, since earlier cases change both.
    bootstrap_error_ = {};
    bootstraps_ = 0;
    c.arrange();
    // Snapshot taken after arrange, so the comparison covers only what Run did.
    const logic::Registration before = Row();
    // Cleared so the emptiness checks see only this run's requests, not NewRegistration's calls to
    // the Zvms fake.
    dc_.ClearRequests();
    panel_server_.ClearRequests();
    core::Error err = Run(c.url);
    EXPECT_THAT(err, tmtest::ErrorTextIs(HasSubstr(c.error)));
    // Registration refusals name the registration; a bootstrap failure and the URL refusals do
    // not.
    if (c.name != "bootstrap fails" && c.bootstraps == 1) {
      EXPECT_THAT(err.text(), HasSubstr("registration " + reg_.String()));
    }
    EXPECT_EQ(bootstraps_, c.bootstraps);
    EXPECT_THAT(dc_.Requests(), IsEmpty());
    EXPECT_THAT(panel_server_.Requests(), IsEmpty());
    const logic::Registration after = Row();
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.oidc_client_id, before.oidc_client_id);
    EXPECT_EQ(after.idp_id, before.idp_id);
    // One registration at a time may be in a code flow: this one leaves it for the next case.
    if (after.status == logic::RegistrationStatus::kPending ||
        after.status == logic::RegistrationStatus::kConfiguring) {
      ASSERT_OK(
          model_->Registrations()->UpdateStatus(ctx_, reg_, logic::RegistrationStatus::kFailed));
    }
  }
  // No case created a provider or published a change.
  EXPECT_TRUE(Idps().empty());
  EXPECT_EQ(changes_, 0);
}

TEST_F(SSOSetupTest, AnUnknownRegistrationIsTheModelsNotFound) {
  reg_ = uuidx::UUID::NewV4();
  // The model's error is passed through, matched by identity and not only by text.
  EXPECT_THAT(Run(), tmtest::ErrorIs(logic::kRegistrationNotFound));
}

TEST_F(SSOSetupTest, ZvmsWithoutIssuerIsRefusedBeforeThePanel) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  // Answers the client request with an id and a secret but no issuer; every other request reaches
  // the fake.
  dc_.Intercept([this](server::Handler next) {
    return [this, next](server::Request& r) {
      if (r.method != "POST" || r.path != IdpPath()) return next(r);
      server::Response resp;
      resp.status = 200;
      resp.headers.Set("Content-Type", "application/json");
      resp.body = R"({"idp_client_id":"c","idp_client_secret":"s"})";
      return resp;
    };
  });
  EXPECT_THAT(
      Run(), tmtest::ErrorTextIs("registration " + reg_.String() + " has an empty IdP issuer URL"));
  // One POST: the client was asked for, and the setup stopped before the login URL and before the
  // panel.
  EXPECT_EQ(dc_.Requests("POST", IdpPath()).size(), 1u);
  EXPECT_THAT(panel_server_.Requests(), IsEmpty());
  EXPECT_EQ(Row().status, logic::RegistrationStatus::kRegisteredNoSSO);
}

// The client ZVMS issued is stored before the panel is asked anything: a panel failure leaves
// the row with the client that holds, and no provider ids it does not have.
TEST_F(SSOSetupTest, TheIssuedClientIsStoredBeforeThePanelWork) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  // A wrong panel password makes the cluster client fail after the cloud has issued the client.
  env_->cfg.zarn_velt_cluster.password = core::Secret("wrong");
  EXPECT_THAT(Run(), tmtest::ErrorTextIs(::testing::StartsWith(
                         "failed to create kpx cluster client: KPX authentication failed: ")));
  const logic::Registration row = Row();
  EXPECT_EQ(row.oidc_client_id, "idp-" + rmx_.String());
  EXPECT_EQ(tmtest::Revealed(row.oidc_client_secret), "idp-secret");
  EXPECT_FALSE(row.idp_id.has_value());
  EXPECT_FALSE(row.dc_idp_id.has_value());
  EXPECT_EQ(row.status, logic::RegistrationStatus::kRegisteredNoSSO);
  // A failed setup publishes no change, although the client was written to the row.
  EXPECT_EQ(changes_, 0);
}

// Providers that exist are found again: the global one by the stored id when its name still
// matches, else by name; the datacenter one by issuer. Nothing is created; the global one gets
// the new client; both keep their rules and get the owner rule once.
TEST_F(SSOSetupTest, ExistingProvidersAreFoundAndKeepTheirRules) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  // One tenant rule, used as the existing mapping of both matching providers.
  const json tenant = RulesJson({idpmanager::createTenantMappingRule(
      domain_id_, "0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b", "tenant-group")})[0];
  // An unrelated provider; its id is stored on the row below to test the fallback to lookup by
  // name.
  const std::string other = panel_.resources().AddIDP(
      domain_id_, {{"name", "somebody else's"}, {"issuer", "https://else"}});
  const std::string global =
      panel_.resources().AddIDP(domain_id_, {{"name", "Korvane Global IdP - " + dc_.Url()},
                                             {"issuer", IdpURL()},
                                             {"client_id", "old"},
                                             {"mapping", json::array({tenant})}});
  const std::string dc =
      panel_.resources().AddIDP(domain_id_, {{"name", "renamed by an admin"},
                                             {"issuer", dc_.Url()},
                                             {"client_id", "dc-client"},
                                             {"mapping", json::array({tenant})}});
  // The stored id names a provider of another name.
  ASSERT_OK(
      model_->Registrations()->UpdateOIDCClient(ctx_, reg_, other, "", "", "o", core::Secret("s")));
  ASSERT_OK(Run());

  std::vector<json> idps = Idps();
  ASSERT_EQ(idps.size(), 3u);
  // Expected order: the existing tenant rule first, then the owner rule appended once.
  json rules = json::array({tenant});
  rules.push_back(OwnerRule()[0]);
  EXPECT_EQ(idps[1]["mapping"], rules);
  EXPECT_EQ(idps[1]["client_id"], "idp-" + rmx_.String());
  EXPECT_EQ(idps[2]["mapping"], rules);
  EXPECT_EQ(idps[2]["client_id"], "dc-client") << "the datacenter provider's client stays";
  // The unrelated provider is neither changed nor given rules.
  EXPECT_FALSE(idps[0].contains("mapping"));
  EXPECT_EQ(Row().idp_id, global);
  EXPECT_EQ(Row().dc_idp_id, dc);
}

TEST_F(SSOSetupTest, AStoredIdOfAnotherProviderWithNoneByNameCreatesTheGlobalOne) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  // Same issuer as the global provider but another name: neither the stored id nor the name
  // matches, so issuer alone does not find the global one.
  const std::string other =
      panel_.resources().AddIDP(domain_id_, {{"name", "old name"}, {"issuer", IdpURL()}});
  ASSERT_OK(
      model_->Registrations()->UpdateOIDCClient(ctx_, reg_, other, "", "", "o", core::Secret("s")));
  ASSERT_OK(Run());
  std::vector<json> idps = Idps();
  // Three providers: the left-over one, then a new global and a new datacenter provider.
  ASSERT_EQ(idps.size(), 3u);
  EXPECT_EQ(idps[0]["name"], "old name") << "left on the panel";
  EXPECT_EQ(idps[1]["name"], "Korvane Global IdP - " + dc_.Url());
  EXPECT_EQ(Row().idp_id, idps[1]["id"]);
}

TEST_F(SSOSetupTest, APanelURLWithoutAHostNameCompletesWithAWarning) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  // No trailing slash and no host: the setup still completes, skipping only the admin console
  // update.
  ASSERT_OK(Run("https://:8443"));
  EXPECT_EQ(Row().status, logic::RegistrationStatus::kRegistered);
  EXPECT_TRUE(logs_.Find("failed to derive admin console URL from SSP URL").has_value());
  EXPECT_THAT(dc_.Requests("PATCH", "/api/zarn_velt/v1/registrations/" + rmx_.String()), IsEmpty());
}

TEST_F(SSOSetupTest, AFailedAdminConsoleUpdateOnlyWarns) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  // The admin console PATCH fails with 500, yet the setup completes with status registered.
  dc_.On("PATCH", "/api/zarn_velt/v1/registrations/{id}", httpfake::Reply::Status(500));
  ASSERT_OK(Run());
  EXPECT_TRUE(logs_.Find("failed to update admin console URL").has_value());
  EXPECT_EQ(Row().status, logic::RegistrationStatus::kRegistered);
}

// Two requests at once: the second finds what the first made. The panel holds the first
// listing of the providers until a second one arrives (or a second has passed), so that two
// setups that look at the same time both see none.
TEST_F(SSOSetupTest, TwoSetupsAtOnceLeaveTwoProviders) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    int listings = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  panel_server_.Intercept([meeting](server::Handler next) {
    return [meeting, next](server::Request& r) {
      if (r.method == "GET" && r.path.ends_with("/idp/")) {
        std::unique_lock lock(meeting->mu);
        // Listings 1 and 2 each wait up to 1s for the second to arrive; listing 2 bumps the count
        // to 2 and wakes the first, so both proceed together. Later listings pass straight
        // through, and a lone listing waits the full second.
        if (++meeting->listings <= 2) {
          meeting->cv.notify_all();
          meeting->cv.wait_for(lock, 1s, [&] { return meeting->listings >= 2; });
        }
      }
      return next(r);
    };
  });
  core::Error first, second;
  std::thread a([&] { first = Run(); });
  std::thread b([&] { second = Run(); });
  a.join();
  b.join();
  ASSERT_OK(first);
  ASSERT_OK(second);
  std::vector<json> idps = Idps();
  // Exactly two providers, with one owner rule each, show that the concurrent setups did not both
  // create.
  ASSERT_EQ(idps.size(), 2u);
  EXPECT_EQ(Row().idp_id, idps[0]["id"]);
  EXPECT_EQ(Row().dc_idp_id, idps[1]["id"]);
  for (const json& idp : idps) EXPECT_EQ(idp["mapping"], OwnerRule());
}

// A setup that waits for another one gives up when its request's context ends, and the first
// one completes.
TEST_F(SSOSetupTest, AWaitingSetupEndsWithItsContext) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  syncx::Event first_in_panel;
  syncx::Event release_first;
  panel_server_.Intercept([&](server::Handler next) {
    return [&, next](server::Request& r) {
      // Only the first listing is held, until the test releases it.
      if (r.method == "GET" && r.path.ends_with("/idp/") && !first_in_panel.IsSet()) {
        first_in_panel.Set();
        // Waits on a background context, whose only end is the Set below.
        ignoring::Drop(release_first.Wait(core::Context::Background()), "Background never ends");
      }
      return next(r);
    };
  });
  core::Error first;
  std::thread a([&] { first = Run(); });
  const bool holding = tmtest::Eventually([&] { return first_in_panel.IsSet(); }, 30s);

  // The second request is gone (its client left) while the first holds the setup.
  syncx::Event second_bootstrapped;
  // Replaced after the first setup is held, so only the second setup signals here, proving it got
  // past bootstrap to the wait.
  bootstrap_ = [&](const core::Context&) {
    second_bootstrapped.Set();
    return core::Error();
  };
  auto [request, cancel] = core::WithCancel(ctx_);
  std::atomic<bool> second_done{false};
  core::Error second;
  // The request context is copied into the lambda so the thread holds its own value.
  std::thread b([&, request = request] {
    second = Run(std::string(kPanelURL), &request);
    second_done = true;
  });
  // When the first setup never arrived, the waits are skipped so the release and joins cannot
  // hang; the ASSERT comes after the joins because returning with joinable threads would
  // terminate.
  if (holding) {
    EXPECT_TRUE(tmtest::Eventually([&] { return second_bootstrapped.IsSet(); }, 30s));
    cancel();
    EXPECT_TRUE(tmtest::Eventually([&] { return second_done.load(); }, 10s))
        << "the second setup waited for the first";
  }
  // Released before joining so the first setup can finish.
  release_first.Set();
  b.join();
  a.join();
  ASSERT_TRUE(holding);
  EXPECT_THAT(second, tmtest::ErrorTextIs("failed to wait for another single sign-on setup: "
                                          "context canceled"));
  ASSERT_OK(first);
  EXPECT_EQ(Row().status, logic::RegistrationStatus::kRegistered);
}

// A setup beside the provisioning's rule writes of many tenants on the same providers: every
// tenant's rules and the owner rule are there at the end.
TEST_F(SSOSetupTest, ASetupBesideTenantRuleWritesKeepsEveryRule) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  ASSERT_OK(Run());
  const logic::Registration row = Row();
  const webcp::API api = PanelAPI();
  std::vector<std::string> tenants;
  // Eight tenants, two rules each, on each of the two providers.
  for (int i = 0; i < 8; ++i) tenants.push_back(uuidx::UUID::NewV4().String());

  core::Error setup_err;
  std::thread setup([&] {
    // Up to three setups run while the rule writes happen, stopping at the first error.
    for (int i = 0; i < 3 && !setup_err; ++i) setup_err = Run();
  });
  core::Error rules_err;
  for (const std::string& t : tenants) {
    std::vector<webcpx::IDPTenantMappingArgs> wanted = {
        {t, "g-" + t, webcpx::kAdminRolePattern},
        {t, "g-" + t + "-ro", webcpx::kReaderRolePattern}};
    for (const std::string& idp : {*row.idp_id, *row.dc_idp_id}) {
      if (!rules_err) rules_err = webcpx::AddTenantsToIDPGroup(ctx_, api, domain_id_, idp, wanted);
    }
  }
  setup.join();
  ASSERT_OK(setup_err);
  ASSERT_OK(rules_err);

  std::vector<json> idps = Idps();
  ASSERT_EQ(idps.size(), 2u);
  for (const json& idp : idps) {
    // 1 owner rule + 2 × 8 tenant rules = 17 per provider: no write was lost to the concurrent
    // setups.
    EXPECT_EQ(idp["mapping"].size(), 1 + 2 * tenants.size()) << idp["name"];
    for (const std::string& t : tenants) {
      EXPECT_TRUE(HasTenantRule(idp["mapping"], t, webcpx::kAdminRolePattern)) << t;
      EXPECT_TRUE(HasTenantRule(idp["mapping"], t, webcpx::kReaderRolePattern)) << t;
    }
    // The owner rule stays first, where the first setup put it.
    EXPECT_EQ(idp["mapping"][0], OwnerRule()[0]);
  }
}

// A deletion that begins while the setup waits for the cloud or the panel: the setup makes no
// further change, removes the providers it created, writes nothing to the row and answers the
// deletion's refusal. The deletion's withdrawal is refused here, so that its row stays
// unregistered to be looked at.
TEST_F(SSOSetupTest, ASetupMeetingADeletionUndoesWhatItMadeAndAnswersTheConflict) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  // The controller both runs the setup and starts the deletion from inside a held request.
  auto rc = NewRegistrationController(domain_, factories_, bootstrap_);
  struct Hold {
    std::mutex mu;
    std::string method;
    std::string path;  // the held call; ends with "/idp/" on the panel
    int nth = 0;       // the how many-th such call
    int seen = 0;
    bool refuse = false;  // the held call is refused once the deletion began
    core::Error deletion;
    bool deleted = false;
  };
  Hold hold;
  std::atomic<bool> refuse_withdrawal{true};
  auto holding = [&](server::Handler next) {
    return [&, next](server::Request& r) {
      // Refusing the cloud's withdrawal makes the deletion fail with "failed to unregister
      // cluster" while leaving the row unregistered.
      if (refuse_withdrawal && r.method == "DELETE" &&
          r.path.starts_with("/api/zarn_velt/v1/registrations/")) {
        return server::Response::Text(400, "withdrawal refused");
      }
      bool now = false;
      {
        std::lock_guard lock(hold.mu);
        // Counts matching calls; only the nth triggers the deletion, so two POSTs to /idp/ can be
        // told apart.
        now = r.method == hold.method && r.path.ends_with(hold.path) && ++hold.seen == hold.nth;
      }
      if (now) {
        // The deletion runs synchronously inside the handler, while the setup waits for this
        // response.
        core::Error err = rc->Delete(ctx_, reg_, false);
        std::lock_guard lock(hold.mu);
        hold.deletion = err;
        hold.deleted = true;
        // Cases with refused_as answer the held call with 503 after the deletion began.
        if (hold.refuse) return server::Response::Text(503, "unavailable");
      }
      return next(r);
    };
  };
  dc_.Intercept(holding);
  panel_server_.Intercept(holding);

  struct Case {
    std::string name;
    std::string method;
    std::function<std::string()> path;
    int nth;
    // The issued client was stored before the deletion began (the row was not being deleted
    // then); the providers' ids and the panel URL never are.
    bool client_stored;
    // The held call is refused: the setup fails for that cause, and still finds the deletion.
    std::string refused_as = "";
  };
  // Only the first case holds the cloud's client issuance itself, so only there is the client not
  // yet stored.
  const std::vector<Case> cases = {
      {"the cloud issues the client", "POST", [&] { return IdpPath(); }, 1, false},
      {"the panel creates the global provider", "POST", [] { return std::string("/idp/"); }, 1,
       true},
      {"the panel creates the datacenter provider", "POST", [] { return std::string("/idp/"); }, 2,
       true},
      {"the cloud learns the login URL", "POST", [&] { return IdpPath(); }, 2, true},
      {"the cloud learns the admin console", "PATCH",
       [&] { return "/api/zarn_velt/v1/registrations/" + rmx_.String(); }, 1, true},
      {"the panel refuses the datacenter provider", "POST", [] { return std::string("/idp/"); }, 2,
       true, "failed to create datacenter idp"},
  };
  // One datacenter: each case's registration goes before the next one is made.
  ASSERT_OK(model_->Registrations()->Delete(ctx_, reg_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_ = NewRegistration(logic::RegistrationStatus::kRegisteredNoSSO);
    refuse_withdrawal = true;
    {
      std::lock_guard lock(hold.mu);
      hold.method = c.method;
      hold.path = c.path();
      hold.nth = c.nth;
      hold.seen = 0;
      hold.deleted = false;
      hold.refuse = !c.refused_as.empty();
    }
    core::Error err = rc->UpdateSelfServicePanelURL(ctx_, reg_, kPanelURL);
    {
      std::lock_guard lock(hold.mu);
      ASSERT_TRUE(hold.deleted) << "the held call never came";
      EXPECT_THAT(hold.deletion, tmtest::ErrorTextIs(HasSubstr("failed to unregister cluster")));
    }
    if (c.refused_as.empty()) {
      EXPECT_THAT(err, tmtest::ErrorIs(logic::kRegistrationBeingDeleted));
      EXPECT_EQ(err.text(),
                "registration " + reg_.String() + " is being deleted (status unregistered)");
    } else {
      EXPECT_THAT(err, tmtest::ErrorTextIs(HasSubstr(c.refused_as)));
    }
    // Providers created before the deletion are removed again.
    EXPECT_THAT(Idps(), IsEmpty());
    const logic::Registration row = Row();
    EXPECT_EQ(row.status, logic::RegistrationStatus::kUnregistered);
    EXPECT_EQ(row.oidc_client_id.has_value(), c.client_stored);
    EXPECT_EQ(row.idp_id, std::nullopt);
    EXPECT_EQ(row.dc_idp_id, std::nullopt);
    EXPECT_EQ(row.self_service_panel_url, std::nullopt);
    // Withdrawal is allowed now so the deletion completes and the next case can register.
    refuse_withdrawal = false;
    ASSERT_OK(rc->Delete(ctx_, reg_, false));
  }
}

// The registration controller's PATCH operation is the setup.
TEST_F(SSOSetupTest, TheRegistrationControllerRunsTheSetup) {
  bas_.AddClient("zvc-1", "zvc-secret-1");
  auto rc = NewRegistrationController(domain_, factories_, bootstrap_);
  // The controller builds its own context for the setup from the domain, factories and bootstrap
  // passed in.
  ASSERT_OK(rc->UpdateSelfServicePanelURL(ctx_, reg_, kPanelURL));
  EXPECT_EQ(Row().status, logic::RegistrationStatus::kRegistered);
  EXPECT_EQ(Idps().size(), 2u);
}

}  // namespace
}  // namespace controller
