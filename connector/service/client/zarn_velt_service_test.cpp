/*
 * Runs the client against a fake HTTP server that hosts a fake of the management service. It
 * checks each request's method, path, headers and exact body, and the decoded answers. The fixture
 * uses a client with a constant token. Other tests build their own chains: one adds a repeat
 * middleware to show that a create repeated under the same idempotency key yields one result, and
 * one gets tokens from a fake account server. That one shows a token failure stops the call before
 * the service is reached, and that each call fetches a new token. RegistrationSpec's Validate is
 * checked on its own.
 */
#include "connector/service/client/zarn_velt_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/korvane/token_provider/token_issuer/token_issuer.h"
#include "pkg/korvane/token_provider/token_provider.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/zvms.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace client {
namespace {

using httpfake::Reply;

const core::Context kBg = core::Context::Background();
const std::string kPath = "/api/zarn_velt/v1";

// A real-clock HTTP client with no middleware, so no request is repeated.
http_client::ClientPtr Plain() {
  return http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build());
}

// The constant provider gives the same token to every call, so requests carry "Bearer tok" by
// default.
ZarnVeltServicePtr WithToken(const httpfake::Server& srv, std::string token = "tok") {
  return NewAuthorized(srv.Url(), Plain(),
                       token_provider::NewConstTokenProvider(core::Secret(token)));
}

// Parses the body of the latest recorded request, so it is used only after calls that send a JSON
// body, never after the body-less DELETE.
nlohmann::json SentBody(const httpfake::Server& srv) {
  return nlohmann::json::parse(srv.Requests().back().body);
}

class ZarnVeltServiceTest : public testing::Test {
 protected:
  // A registration made on the fake.
  ClusterRegistration Register() {
    // On failure the test is marked failed but continues with an empty registration, whose id then
    // does not parse as a UUID.
    auto reg = zv->RegisterCluster(kBg, {"c1", "kpx", {}, "https://p"}, "key-c1");
    EXPECT_OK(reg);
    return reg.ok() ? *reg : ClusterRegistration{};
  }

  // Declaration order matters: fake is built on srv, and zv reads srv's URL, so srv must be
  // constructed first.
  httpfake::Server srv;
  cloudfake::Zvms fake{srv};
  ZarnVeltServicePtr zv = WithToken(srv);
};

TEST_F(ZarnVeltServiceTest, RegisterClusterReturnsTheRegistration) {
  RegistrationSpec registration{"", "kpx", {"sso", "va"}, "https://panel.example"};
  // An empty name is sent: only Validate refuses it.
  auto reg = zv->RegisterCluster(kBg, registration, "key-1");
  ASSERT_OK(reg);
  // The fake keeps one id per registration it made. The answer must carry that id and the fake's
  // fixed partner and client credentials.
  ASSERT_EQ(fake.RegistrationIDs().size(), 1u);
  EXPECT_EQ(reg->id, fake.RegistrationIDs()[0]);
  EXPECT_EQ(reg->partner_id.String(), cloudfake::Zvms::kPartnerID);
  EXPECT_EQ(reg->partner_name, cloudfake::Zvms::kPartnerName);
  EXPECT_EQ(reg->client_id, "zvc-1");
  EXPECT_EQ(reg->client_secret.Reveal(), "zvc-secret-1");

  auto sent = srv.Requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, kPath + "/registrations");
  EXPECT_EQ(sent.headers.Values("Authorization"), std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(sent.headers.Values("Idempotency-Key"), std::vector<std::string>{"key-1"});
  // The body is sent tab-indented with keys in the record's order and is compared byte for byte.
  EXPECT_EQ(sent.body,
            "{\n\t\"cluster_name\": \"\",\n\t\"registration_type\": \"kpx\",\n\t\"capabilities\": "
            "[\n\t\t\"sso\",\n\t\t\"va\"\n\t],\n\t\"admin_management_panel_url\": "
            "\"https://panel.example\"\n}");
}

// The service acts on a registration but its answer is lost (a dropped connection) or comes
// after the client's activity time-out: the client's retry sends the registration again under
// the same key, and the service answers with the one it made. One registration per intent.
TEST_F(ZarnVeltServiceTest, ARepeatAfterALostAnswerGetsTheFirstRegistration) {
  mwrepeat::Options repeat;
  // Up to three tries, 10 ms apart, each abandoned after 300 ms. The answer delayed by 1500 ms
  // therefore outlasts the time-out and forces a second try.
  repeat.max_tries = 3;
  repeat.clock = clocking::Real();
  repeat.delay_func = [] {
    return [] { return mwrepeat::Duration(std::chrono::milliseconds(10)); };
  };
  repeat.timeout_func = [](const httpc::Request&) {
    return [] { return mwrepeat::Duration(std::chrono::milliseconds(300)); };
  };
  ZarnVeltServicePtr repeating = NewAuthorized(
      srv.Url(),
      http_client::NewFromHTTPClient(
          httpc::ClientBuilder(clocking::Real()).WithMiddlewares({mwrepeat::New(repeat)}).Build()),
      token_provider::NewConstTokenProvider(core::Secret("tok")));
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"a dropped answer", Reply::Dropped()},
      {"an answer after the activity time-out", Reply().After(std::chrono::milliseconds(1500))},
  };
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    srv.ClearRequests();
    const size_t before = fake.RegistrationIDs().size();
    // Although two POSTs reach the server, the fake must end with just one more registration, and
    // the client gets that registration's id.
    fake.AfterRegistering(how);
    // Each case has its own key, so the second case is not answered with the first case's
    // registration.
    auto reg = repeating->RegisterCluster(kBg, {"c1", "kpx", {}, "https://p"}, "key-" + name);
    ASSERT_OK(reg);
    ASSERT_EQ(fake.RegistrationIDs().size(), before + 1);
    EXPECT_EQ(reg->id, fake.RegistrationIDs().back());
    EXPECT_EQ(srv.Requests("POST", kPath + "/registrations").size(), 2u) << "sent twice";
  }
  // A redeploy repeated under its key starts one redeploy.
  const uuidx::UUID id = uuidx::UUID::NewV4();
  // Two separate calls share one key, and the fake records a single redeploy; a second intent
  // would need a new key.
  ASSERT_OK(repeating->RedeployVA(kBg, id, "tenant-1", "key-r"));
  ASSERT_OK(repeating->RedeployVA(kBg, id, "tenant-1", "key-r"));
  EXPECT_EQ(fake.Redeploys(), std::vector<std::string>{"tenant-1"});
}

TEST_F(ZarnVeltServiceTest, RegistrationOperationsSendTheirBodies) {
  const ClusterRegistration reg = Register();
  // If registering failed, the id falls back to a default UUID, and the calls below then fail too.
  const uuidx::UUID id = uuidx::UUID::Parse(reg.id).value_or(uuidx::UUID());

  ASSERT_OK(zv->UpdateCluster(
      kBg, id, ClusterSpec{std::vector<Capability>{"sso"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(srv.Requests().back().path, kPath + "/registrations/" + reg.id);
  EXPECT_EQ(SentBody(srv), nlohmann::json({{"capabilities", {"sso"}}}));
  // An empty capabilities list is set rather than nullopt, so it is sent as [].
  ASSERT_OK(zv->UpdateCluster(kBg, id, ClusterSpec{std::vector<Capability>{}, "c2", "https://q"}));
  EXPECT_EQ(SentBody(srv), nlohmann::json({{"capabilities", nlohmann::json::array()},
                                           {"cluster_name", "c2"},
                                           {"admin_management_panel_url", "https://q"}}));
  // A URL-only update leaves the capabilities out: an empty list would clear them.
  ASSERT_OK(zv->UpdateCluster(kBg, id, ClusterSpec{std::nullopt, std::nullopt, "https://r"}));
  EXPECT_EQ(SentBody(srv), nlohmann::json({{"admin_management_panel_url", "https://r"}}));

  // The empty SSO URL is left out of the body. The fake answers with a client id of "idp-" plus
  // the registration id.
  auto idp = zv->UpdateClusterIDP(kBg, id, {"https://portal", ""});
  ASSERT_OK(idp);
  EXPECT_EQ(SentBody(srv), nlohmann::json({{"self_service_portal_url", "https://portal"}}));
  EXPECT_EQ(idp->client_id, "idp-" + reg.id);
  EXPECT_EQ(idp->client_secret.Reveal(), "idp-secret");
  ASSERT_OK(zv->UpdateClusterIDP(kBg, id, {"https://portal", "https://sso/{tenant}"}));
  EXPECT_EQ(SentBody(srv)["formatted_sso_url"], "https://sso/{tenant}");

  // The registration id doubles as the infra id here. The fake echoes it back with status
  // "redeploying" and no last task UUID.
  auto redeploy = zv->RedeployVA(kBg, id, "tenant-uuid-1", "key-r");
  ASSERT_OK(redeploy);
  EXPECT_EQ(srv.Requests().back().path, kPath + "/infras/" + reg.id + "/va/redeploy");
  EXPECT_EQ(srv.Requests().back().headers.Get("Idempotency-Key"), "key-r");
  EXPECT_EQ(SentBody(srv), nlohmann::json({{"tenant_uuid", "tenant-uuid-1"}}));
  EXPECT_EQ(redeploy->infra_id, reg.id);
  EXPECT_EQ(redeploy->status, "redeploying");
  EXPECT_FALSE(redeploy->last_task_uuid);

  // DELETE sends an empty body and removes the fake's only registration.
  ASSERT_OK(zv->UnRegisterCluster(kBg, id));
  EXPECT_EQ(srv.Requests().back().method, "DELETE");
  EXPECT_TRUE(srv.Requests().back().body.empty());
  EXPECT_TRUE(fake.RegistrationIDs().empty());

  // The registration is gone, so the fake answers 404. The full text shows the layers: this
  // client's wrap, the REST client's status, then the service error as "domain.code: message".
  EXPECT_EQ(zv->UpdateCluster(kBg, id, {}).text(),
            "failed to update cluster: rest request failed: status code returned 404: "
            "ZarnVelt.RegistrationNotFound: registration not found");
  EXPECT_THAT(zv->UnRegisterCluster(kBg, id),
              tmtest::ErrorHasText("failed to unregister the cluster: "));
  EXPECT_THAT(zv->UpdateClusterIDP(kBg, id, {}),
              tmtest::ErrorHasText("failed to register idp client: "));
}

TEST_F(ZarnVeltServiceTest, UpdateUsagesJoinsItemErrorsIntoOneFailure) {
  const ClusterRegistration reg = Register();
  const uuidx::UUID id = uuidx::UUID::Parse(reg.id).value_or(uuidx::UUID());
  // Three items whose answer items come back in request order; the second answer item is checked
  // for "compute".
  const std::vector<UsagesUpdateRequestItem> items = {
      {"t1", reg.id, "storage", 10}, {"t2", reg.id, "compute", 20}, {"t3", reg.id, "ram", 30}};

  auto accepted = zv->UpdateUsages(kBg, id, items);
  ASSERT_OK(accepted);
  ASSERT_EQ(accepted->items.size(), 3u);
  EXPECT_EQ(accepted->items[1].offering_item, "compute");
  EXPECT_EQ(srv.Requests().back().method, "PUT");
  EXPECT_EQ(srv.Requests().back().path, kPath + "/registrations/" + reg.id + "/usages");
  EXPECT_EQ(
      SentBody(srv)["items"][2],
      nlohmann::json(
          {{"tenant_id", "t3"}, {"infra_id", reg.id}, {"usage_type", "ram"}, {"usage_value", 30}}));

  // Refusing t1 and t3 fails the call even though t2 is accepted. The two errors are joined in
  // answer order, one per line, and unwrapping the wrap yields both.
  fake.RefuseUsage("t1", "C", "m");
  fake.RefuseUsage("t3", "Gone", "tenant deleted");
  auto refused = zv->UpdateUsages(kBg, id, items);
  ASSERT_THAT(
      refused,
      tmtest::ErrorTextIs(
          "failed to update tenants usages: "
          "tenant_id=t1, offering_item=storage, error_code=C, error_message=m\n"
          "tenant_id=t3, offering_item=ram, error_code=Gone, error_message=tenant deleted"));
  EXPECT_EQ(refused.error().Unwrap().Joined().size(), 2u);
}

TEST(ZarnVeltServiceTokenTest, TokenFailureAndTokenPerCall) {
  httpfake::Server srv;
  cloudfake::Zvms zvms(srv);
  cloudfake::BackupAccountServer idp(srv);
  idp.AddClient("zvc-1", "zvc-secret-1");
  auto account_server = backup_account_server::NewHTTPClient(srv.Url(), Plain());

  // A wrong client secret fails at the token step before any request reaches the service. So no
  // registration is made, and "nope" must not appear in the error.
  auto wrong = std::make_shared<token_issuer::Issuer>(
      std::make_shared<backup_account_server::ClientCredentials>("zvc-1", core::Secret("nope")),
      account_server);
  auto refused = NewAuthorized(srv.Url(), Plain(), wrong)->RegisterCluster(kBg, {}, "k");
  EXPECT_THAT(refused, tmtest::ErrorHasText(
                           "failed to register cluster: rest request failed: json http request "
                           "failed: failed to get auth token: getting token for client 'zvc-1' "
                           "failed: request failed: status code returned 401: invalid_client"));
  EXPECT_TRUE(zvms.RegistrationIDs().empty());
  EXPECT_EQ(refused.error().text().find("nope"), std::string::npos);

  auto issuer = std::make_shared<token_issuer::Issuer>(
      std::make_shared<backup_account_server::ClientCredentials>("zvc-1",
                                                                 core::Secret("zvc-secret-1")),
      account_server);
  auto zv = NewAuthorized(srv.Url(), Plain(), issuer);
  auto reg = zv->RegisterCluster(kBg, {"c", "kpx", {}, "https://p"}, "key-c");
  ASSERT_OK(reg);
  ASSERT_OK(zv->UnRegisterCluster(kBg, *uuidx::UUID::Parse(reg->id)));
  // No cache: one token request per call, each sent with its own token.
  EXPECT_EQ(idp.Issued(), (std::vector<std::string>{"at-1", "at-2"}));
  auto calls = srv.Requests();
  // The server also records token requests. The last four are token, register, token and
  // unregister, so the request three from the end is the registration call.
  EXPECT_EQ(calls[calls.size() - 3].headers.Get("Authorization"), "Bearer at-1");
  EXPECT_EQ(calls.back().headers.Get("Authorization"), "Bearer at-2");
}

TEST(RegistrationSpecTest, ValidateNamesTheFirstMissingField) {
  struct Case {
    RegistrationSpec registration;
    std::string want;
  } cases[] = {
      {{"", "", {}, ""}, "cluster_name is required"},
      {{"c", "", {}, ""}, "registration_type is required"},
      {{"c", "kpx", {}, ""}, "admin_management_panel_url is required"},
      {{"c", "kpx", {}, "https://p"}, ""},
  };
  // Fields are checked in order and only the first missing one is named. Capabilities may be
  // empty, and a complete spec gives an empty text.
  for (const auto& tc : cases) EXPECT_EQ(tc.registration.Validate().text(), tc.want);
}

}  // namespace
}  // namespace client
