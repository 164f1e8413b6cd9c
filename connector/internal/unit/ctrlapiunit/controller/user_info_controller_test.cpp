#include "connector/internal/unit/ctrlapiunit/controller/user_info_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/events/events.h"
#include "connector/internal/logic/listing_registrations_test.h"
#include "pkg/clocking/deadline.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/jsonrec/record.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/event.h"
#include "testing/cloudfake/openid_issuer.h"
#include "testing/cloudfake/trusting_parser.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace controller {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kUserID = "6f1c0d52-7a39-4c55-9a57-3e1f2b9d0a11";

// An account server that issues "conn-<client id>" to the registration's client and knows the
// users the test puts; GetUser answers only a request made with an issued token.
class AccountServerFake final : public backup_account_server::BackupAccountServer {
 public:
  AccountServerFake(std::map<std::string, account_servers_users::User>* users,
                    std::optional<core::Secret> bearer)
      : users_(users), bearer_(std::move(bearer)) {}

  core::Result<backup_account_server::DeviceAuthorizationInfo> DeviceAuthorization(
      const core::Context&, const std::string&, const std::string&,
      const std::string&) const override {
    return core::New("not used");
  }
  core::Result<backup_account_server::AccessToken> GetToken(
      const core::Context&, const backup_account_server::Credentials& c) const override {
    const auto* cc = dynamic_cast<const backup_account_server::ClientCredentials*>(&c);
    if (cc == nullptr || cc->client_id != "zvc-1" || cc->client_secret.Reveal() != "zvc-secret") {
      return core::New("getting token failed: invalid_client");
    }
    backup_account_server::AccessToken t;
    t.access_token = core::Secret("conn-" + cc->client_id);
    return t;
  }
  core::Result<account_servers_users::User> GetUser(const core::Context&,
                                                    const uuidx::UUID& id) const override {
    if (!bearer_ || bearer_->Reveal() != "conn-zvc-1") return core::New("unauthorized");
    auto it = users_->find(id.String());
    if (it == users_->end()) return core::New("get user id " + id.String() + " failed: 404");
    return it->second;
  }

 private:
  std::map<std::string, account_servers_users::User>* users_;
  std::optional<core::Secret> bearer_;
};

class UserInfoControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(idp_.AddRsaKey("k1"));
    ASSERT_OK(other_idp_.AddRsaKey("k1"));
    Reset();
  }

  // Two registered datacenters and one enabled user; the cluster token is an admin's.
  void Reset() {
    roles_ = {"member", "Admin"};
    rows_->list = {Registration(idp_.Address(), "oidc-a"),
                   Registration(other_idp_.Address(), "oidc-b")};
    account_servers_users::User u;
    u.id = *uuidx::UUID::Parse(kUserID);
    u.enabled = true;
    u.contact.email = "ada@example.com";
    u.contact.firstname = "Ada";
    u.contact.lastname = "Lovelace";
    u.language = "en";
    users_[kUserID] = u;
  }

  static logic::Registration Registration(const std::string& dc, const std::string& oidc) {
    logic::Registration r;
    r.uuid = uuidx::UUID::NewV4();
    r.datacenter_url = dc;
    r.client_id = "zvc-1";
    r.client_secret = core::Secret("zvc-secret");
    r.oidc_client_id = oidc;
    r.status = logic::RegistrationStatus::kRegistered;
    return r;
  }

  UserInfoClients Clients() {
    UserInfoClients c;
    c.keystone_roles = [this](const core::Context&,
                              const std::string& token) -> core::Result<std::vector<std::string>> {
      if (token != "kpx-ok") return core::New("404 Could not find token");
      return roles_;
    };
    c.account_server = [this](const logic::Registration&,
                              const std::optional<core::Secret>& bearer) {
      return std::make_shared<const AccountServerFake>(&users_, bearer);
    };
    c.new_parser = [this](const std::vector<idp_token::TrustedIssuer>& issuers,
                          std::vector<std::string> audiences) {
      ++parsers_built_;
      if (on_new_parser_) on_new_parser_(audiences);
      // The issuers' discovery and keys come over TLS from in-process servers: a loaded
      // machine can take longer than the daemon's 2 s for a handshake.
      return cloudfake::NewParserTrusting(issuers, std::move(audiences),
                                          idp_.CaPem() + other_idp_.CaPem(),
                                          std::chrono::seconds(60));
    };
    return c;
  }

  std::shared_ptr<UserInfoController> NewController() {
    Domain d;
    d.event_bus = bus_;
    d.registrations = rows_;
    auto c =
        NewUserInfoControllerWith(logcore::WithLogger(core::Context::Background(), logs_.logger()),
                                  d, rows_->list, Clients());
    EXPECT_OK(c);
    return c.ok() ? *c : nullptr;
  }

  static json Scope(std::vector<json> policies) { return policies; }

  // A token of `idp` valid for ten minutes.
  std::string Token(const cloudfake::OpenIdIssuer& idp, json claims) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json base = {{"iss", idp.Address()},
                 {"sub", kUserID},
                 {"aud", {"oidc-a"}},
                 {"exp", now + 600},
                 {"scope",
                  {{{"tid", "t-1"},
                    {"tuid", "tu-1"},
                    {"rs", "rs-1"},
                    {"rn", "zarn_velt_management_service"},
                    {"rp", "/"},
                    {"role", "viewer"},
                    {"allow", {"read"}}}}}};
    base.update(claims);
    return idp.Sign(base, "k1");
  }

  core::Result<api::UserInfoResponse> Get(UserInfoController& c, const std::string& token,
                                          const std::string& kpx = "kpx-ok") {
    return c.GetUserInfo(core::Context::Background(), {kpx, token});
  }

  cloudfake::OpenIdIssuer idp_;
  cloudfake::OpenIdIssuer other_idp_;
  std::shared_ptr<logic::testing::ListingRegistrations> rows_ =
      std::make_shared<logic::testing::ListingRegistrations>();
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  std::map<std::string, account_servers_users::User> users_;
  std::vector<std::string> roles_ = {"member", "Admin"};
  int parsers_built_ = 0;
  // Called with the accepted audiences before each parser is built (from the refresh's thread).
  std::function<void(const std::vector<std::string>&)> on_new_parser_;
  tmtest::LogCapture logs_;
};

TEST_F(UserInfoControllerTest, ResolvesTheUserOfTheFirstQualifyingPolicy) {
  auto c = NewController();
  ASSERT_TRUE(c);
  const json other = {{"tid", "t-0"}, {"rn", "zarn_velt_management_service"}, {"role", "admin"}};
  const json first = {{"tid", "t-1"},
                      {"tuid", "tu-1"},
                      {"rn", "elsewhere"},
                      {"role", "zarn_velt_customer_admin"},
                      {"deny", {"write"}}};
  const json second = {
      {"tid", "t-2"}, {"rn", "zarn_velt_management_service"}, {"role", "support_operator"}};
  auto info = Get(*c, Token(idp_, {{"aud", {"oidc-a", "x"}}, {"scope", {other, first, second}}}));
  ASSERT_OK(info);
  // The keys in the order of the answer.
  EXPECT_EQ(jsonrec::Encode(*info), nlohmann::ordered_json::parse(R"({
    "sub": ")" + kUserID + R"(-t-1", "aud": "oidc-a", "email": "ada@example.com",
    "name": "Ada Lovelace", "given_name": "Ada", "family_name": "Lovelace",
    "tenants": ["t-1"], "enabled": true,
    "roles": [{"tid": "t-0", "rn": "zarn_velt_management_service", "role_id": "admin"},
              {"tid": "t-1", "tuid": "tu-1", "rn": "elsewhere",
               "role_id": "zarn_velt_customer_admin", "deny": ["write"]},
              {"tid": "t-2", "rn": "zarn_velt_management_service", "role_id": "support_operator"}],
    "language": "en"})"));
}

TEST_F(UserInfoControllerTest, AUserWithoutNamesOrLanguage) {
  users_[kUserID].contact.firstname.clear();
  users_[kUserID].contact.lastname.clear();
  users_[kUserID].language.reset();
  auto c = NewController();
  ASSERT_TRUE(c);
  auto info = Get(*c, Token(idp_, json::object()));
  ASSERT_OK(info);
  const json body = jsonrec::Encode(*info);
  EXPECT_EQ(body["name"], " ");
  EXPECT_FALSE(body.contains("language"));
}

TEST_F(UserInfoControllerTest, RefusedRequests) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> token;
    std::string kpx;
    std::string error;  // a part of the error text
  };
  const std::string v = "token validation failed: token validation failed: ";
  const std::vector<Case> cases = {
      {"kpx token unknown", [] {}, [&] { return Token(idp_, json::object()); }, "kpx-bad",
       "keystone token validation failed: keystone token validation failed: 404"},
      {"kpx token without admin", [&] { roles_ = {"member"}; },
       [&] { return Token(idp_, json::object()); }, "kpx-ok",
       "keystone token validation failed: token does not have admin role"},
      {"another registration's client as audience", [] {},
       [&] {
         return Token(idp_, {{"aud", {"oidc-b"}}});
       },
       "kpx-ok", "audience does not name the registration's client"},
      {"a wildcard audience", [] {},
       [&] {
         return Token(idp_, {{"aud", {"*"}}});
       },
       "kpx-ok", v + "invalid token"},
      {"an audience no registration has", [] {},
       [&] {
         return Token(idp_, {{"aud", {"somebody-else"}}});
       },
       "kpx-ok", v + "invalid token"},
      {"empty first audience", [] {},
       [&] {
         return Token(idp_, {{"aud", {"", "oidc-a"}}});
       },
       "kpx-ok", "token validation failed: token validation failed: audience is empty"},
      {"an untrusted issuer", [] {},
       [&] {
         cloudfake::OpenIdIssuer stranger;
         EXPECT_OK(stranger.AddRsaKey("k1"));
         return Token(stranger, json::object());
       },
       "kpx-ok", v + "invalid token"},
      {"no qualifying policy", [] {},
       [&] {
         return Token(
             idp_,
             {{"scope",
               {{{"tid", "t"}, {"rn", "zarn_velt_management_service"}, {"role", "admin"}},
                {{"tid", "t"}, {"rn", "Zarn_velt_management_service"}, {"role", "viewer"}}}}});
       },
       "kpx-ok", "token does not have required access policy for Zarn Velt"},
      {"sub not a uuid", [] {},
       [&] {
         return Token(idp_, {{"sub", "u1"}});
       },
       "kpx-ok", "invalid user_id format"},
      {"disabled user", [&] { users_[kUserID].enabled = false; },
       [&] { return Token(idp_, json::object()); }, "kpx-ok", "user " + kUserID + " is disabled"},
      {"unknown user", [&] { users_.clear(); }, [&] { return Token(idp_, json::object()); },
       "kpx-ok", "failed to get user from account server: get user id"},
      {"registration without client credentials", [&] { rows_->list[0].client_secret.reset(); },
       [&] { return Token(idp_, json::object()); }, "kpx-ok",
       "registration is missing client credentials"},
      {"wrong client secret", [&] { rows_->list[0].client_secret = core::Secret("old"); },
       [&] { return Token(idp_, json::object()); }, "kpx-ok", "failed to get connector token"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    tc.arrange();
    auto c = NewController();
    ASSERT_TRUE(c);
    auto info = Get(*c, tc.token(), tc.kpx);
    EXPECT_THAT(info, tmtest::ErrorTextIs(HasSubstr(tc.error)));
  }
}

TEST_F(UserInfoControllerTest, AnIssuerWithATrailingSlashFindsNoRegistration) {
  rows_->list[0].datacenter_url = idp_.Address() + "/";
  auto c = NewController();
  ASSERT_TRUE(c);
  // The parser trusts the registered name only: the token of the bare address is refused.
  auto info = Get(*c, Token(idp_, json::object()));
  EXPECT_THAT(info, tmtest::ErrorTextIs(HasSubstr("token validation failed")));
}

TEST_F(UserInfoControllerTest, ARegisteredRowWithoutOIDCClientAcceptsNoAudience) {
  rows_->list[0].oidc_client_id.reset();
  auto c = NewController();
  ASSERT_TRUE(c);
  EXPECT_THAT(Get(*c, Token(idp_, json::object())),
              tmtest::ErrorTextIs(HasSubstr("token validation failed")));
  // The other registration's own tokens still pass.
  EXPECT_OK(Get(*c, Token(other_idp_, {{"aud", {"oidc-b"}}})));
  auto warned = logs_.Find("registered registration has no OIDC client id; its tokens are refused");
  ASSERT_TRUE(warned.has_value());
  EXPECT_THAT(logs_.Text(), HasSubstr(rows_->list[0].uuid.String()));
}

TEST_F(UserInfoControllerTest, TokensOfADeletedRegistrationAreRefusedAfterTheChange) {
  auto c = NewController();
  ASSERT_TRUE(c);
  const std::string token = Token(idp_, json::object());
  ASSERT_OK(Get(*c, token));
  rows_->list.erase(rows_->list.begin());
  ASSERT_OK(bus_->Publish(core::Context::Background(), events::EventRegistrationChanged()));
  EXPECT_EQ(rows_->asked,
            std::vector<logic::RegistrationStatus>{logic::RegistrationStatus::kRegistered});
  EXPECT_THAT(Get(*c, token), tmtest::ErrorTextIs(HasSubstr("token validation failed")));
  EXPECT_OK(Get(*c, Token(other_idp_, {{"aud", {"oidc-b"}}})));
}

TEST_F(UserInfoControllerTest, AFailedRefreshNeverFailsThePublishAndIsRetriedByTheNextRequest) {
  auto c = NewController();
  ASSERT_TRUE(c);
  const std::string token = Token(idp_, json::object());
  const int built = parsers_built_;
  rows_->err = core::New("database down");
  rows_->list.erase(rows_->list.begin());
  EXPECT_OK(bus_->Publish(core::Context::Background(), events::EventRegistrationChanged()));
  EXPECT_EQ(parsers_built_, built);
  // The listing works again: the request rebuilds the parser first, which no longer trusts
  // the deleted registration's datacenter.
  rows_->err = {};
  EXPECT_THAT(Get(*c, token), tmtest::ErrorTextIs(HasSubstr("token validation failed")));
  EXPECT_EQ(parsers_built_, built + 1);
}

// A registration that becomes registered is trusted, with its own client as the audience, once
// its change is handled.
TEST_F(UserInfoControllerTest, ANewlyRegisteredDatacenterIsTrustedAfterTheChange) {
  const logic::Registration later = rows_->list[1];
  rows_->list.pop_back();
  auto c = NewController();
  ASSERT_TRUE(c);
  const std::string token = Token(other_idp_, {{"aud", {"oidc-b"}}});
  EXPECT_THAT(Get(*c, token), tmtest::ErrorTextIs(HasSubstr("token validation failed")));
  rows_->list.push_back(later);
  ASSERT_OK(bus_->Publish(core::Context::Background(), events::EventRegistrationChanged()));
  EXPECT_OK(Get(*c, token));
  // Its client names only its own datacenter's tokens.
  EXPECT_THAT(Get(*c, Token(idp_, {{"aud", {"oidc-b"}}})),
              tmtest::ErrorTextIs(HasSubstr("audience does not name the registration's client")));
}

// A single sign-on setup again: the cloud issued a new client, which is stored, and the setup
// failed before its change was published. The stored client decides, without the event.
TEST_F(UserInfoControllerTest, AClientStoredWithoutAChangeIsAcceptedByTheNextRequest) {
  auto c = NewController();
  ASSERT_TRUE(c);
  ASSERT_OK(Get(*c, Token(idp_, json::object())));
  {
    std::lock_guard lock(rows_->mu);
    rows_->list[0].oidc_client_id = "oidc-a2";
  }
  const int built = parsers_built_;

  EXPECT_OK(Get(*c, Token(idp_, {{"aud", {"oidc-a2"}}})));
  EXPECT_EQ(parsers_built_, built + 1);
  // The client it replaced names the datacenter no more; a refused token of registrations as
  // stored builds nothing.
  EXPECT_THAT(Get(*c, Token(idp_, json::object())),
              tmtest::ErrorTextIs(HasSubstr("token validation failed")));
  EXPECT_OK(Get(*c, Token(other_idp_, {{"aud", {"oidc-b"}}})));
  EXPECT_EQ(parsers_built_, built + 1);
}

// Expired tokens are routine: a stream of them reads the registrations (with their secrets or
// not) and builds a parser at most once, and only when what the stored registrations trust
// changed. A new client id and a new issuer stored without a published change are each picked
// up by one rebuild.
TEST_F(UserInfoControllerTest, RefusedTokensReadTheRegistrationsOncePerChange) {
  const logic::Registration later = rows_->list[1];
  rows_->list.pop_back();
  auto c = NewController();
  ASSERT_TRUE(c);
  const std::string expired = Token(idp_, {{"exp", 1000}});
  auto refuse_hundred = [&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_THAT(Get(*c, expired), tmtest::ErrorTextIs(HasSubstr("token validation failed")));
    }
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::string token;  // accepted once the change is picked up
    int reads;          // of the registrations by the hundred refusals
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, Token(idp_, json::object()), 0},
      {"client id", [&] { rows_->list[0].oidc_client_id = "oidc-a2"; },
       Token(idp_, {{"aud", {"oidc-a2"}}}), 1},
      {"issuer", [&] { rows_->list.push_back(later); }, Token(other_idp_, {{"aud", {"oidc-b"}}}),
       1},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    {
      std::lock_guard lock(rows_->mu);
      change.apply();
    }
    const int reads = rows_->reads;
    const int built = parsers_built_;
    refuse_hundred();
    EXPECT_EQ(rows_->reads - reads, change.reads);
    EXPECT_EQ(parsers_built_ - built, change.reads);
    EXPECT_OK(Get(*c, change.token));
    EXPECT_EQ(parsers_built_ - built, change.reads);
  }
}

// A request that waits for the issuer's keys holds no lock: a registration change is handled
// meanwhile, so a slow issuer never holds up the work that published the change.
TEST_F(UserInfoControllerTest, AKeyDownloadDoesNotHoldUpARefresh) {
  auto c = NewController();
  ASSERT_TRUE(c);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> entered{false};
  };
  auto gate = std::make_shared<Gate>();
  idp_.server().Intercept([gate](server::Handler next) {
    return [gate, next](server::Request& r) {
      if (!gate->entered.exchange(true)) {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
      }
      return next(r);
    };
  });
  const std::string token = Token(idp_, json::object());
  core::Result<api::UserInfoResponse> got = core::New("not run");
  std::thread request([&] { got = Get(*c, token); });
  // Generous: the request's TLS handshake with the issuer comes first. A refresh that waited for
  // the held download would never end before the gate opens, however long this waits.
  const bool waiting =
      tmtest::Eventually([&] { return gate->entered.load(); }, std::chrono::seconds(60));
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    EXPECT_OK(bus_->Publish(core::Context::Background(), events::EventRegistrationChanged()));
    published = true;
  });
  const bool refreshed =
      waiting && tmtest::Eventually([&] { return published.load(); }, std::chrono::seconds(60));
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  publisher.join();
  request.join();
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(refreshed) << "the refresh waited for the key download";
  EXPECT_OK(got);
}

// The registration lookup of a request runs under the request's context, so the request's
// deadline and its end reach the database.
TEST_F(UserInfoControllerTest, TheRegistrationLookupRunsUnderTheRequestsContext) {
  auto c = NewController();
  ASSERT_TRUE(c);
  core::WithCancelResult request =
      clocking::WithTimeout(core::Context::Background(), std::chrono::hours(1), clocking::Real());
  EXPECT_OK(c->GetUserInfo(request.ctx, {"kpx-ok", Token(idp_, json::object())}));
  request.cancel();
  ASSERT_TRUE(request.ctx.Deadline().has_value());
  EXPECT_EQ(rows_->deadline, request.ctx.Deadline());
}

// Two refreshes at once: the one begun later read the newer list, so its parser stays even when
// the older refresh finishes last.
TEST_F(UserInfoControllerTest, AnOlderRefreshNeverReplacesANewerParser) {
  const logic::Registration later = rows_->list[1];
  rows_->list.pop_back();
  auto c = NewController();
  ASSERT_TRUE(c);
  syncx::Event older_building;
  syncx::Event release_older;
  on_new_parser_ = [&](const std::vector<std::string>& audiences) {
    if (audiences != std::vector<std::string>{"oidc-a"}) return;
    older_building.Set();
    ignoring::Drop(release_older.Wait(core::Context::Background()), "Background never ends");
  };
  std::thread older([&] {
    EXPECT_OK(bus_->Publish(core::Context::Background(), events::EventRegistrationChanged()));
  });
  // The older refresh has read the list without the new registration and is building.
  const bool building =
      tmtest::Eventually([&] { return older_building.IsSet(); }, std::chrono::seconds(60));
  {
    std::lock_guard lock(rows_->mu);
    rows_->list.push_back(later);
  }
  if (building) {
    EXPECT_OK(bus_->Publish(core::Context::Background(), events::EventRegistrationChanged()));
  }
  release_older.Set();
  older.join();
  ASSERT_TRUE(building);
  EXPECT_OK(Get(*c, Token(other_idp_, {{"aud", {"oidc-b"}}})));
  EXPECT_OK(Get(*c, Token(idp_, json::object())));
}

}  // namespace
}  // namespace controller
