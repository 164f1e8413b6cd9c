/*
 * Tests the HTTP client of BackupAccountServer against an in-process fake HTTP server. The server
 * is either scripted reply by reply or driven by cloudfake::BackupAccountServer. The tests check
 * the form bodies sent, the decoded answers, the exact error texts, and which error nodes can be
 * found in the chain. One test also checks how long a dropped token stays masked in text, counted
 * on the client's clock.
 */
#include "pkg/korvane/backup_account_server/backup_account_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/core/held_secrets.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/korvane/token_provider/token_issuer/token_issuer.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace backup_account_server {
namespace {

using httpfake::Reply;

// Each call builds a new HTTP client on the real clock, so no test shares client state with
// another.
http_client::ClientPtr Plain() {
  return http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build());
}

// Every call in these tests runs under the background context.
const core::Context kBg = core::Context::Background();

TEST(BackupAccountServerTest, ClientCredentialsToken) {
  httpfake::Server srv;
  cloudfake::BackupAccountServer fake(srv);
  // The fake accepts this id and secret; the expected "at-1" and 3600 are what it answers.
  fake.AddClient("0f3a", "s3cret-value");
  auto as = NewHTTPClient(srv.Url(), Plain());

  auto tok = as->GetToken(kBg, ClientCredentials("0f3a", core::Secret("s3cret-value")));
  ASSERT_OK(tok);
  EXPECT_EQ(tok->access_token.Reveal(), "at-1");
  EXPECT_EQ(tok->expires_in, 3600);
  // The body is parsed and encoded again, so the check does not depend on the order in which the
  // client wrote the fields.
  auto form = urlx::ParseQueryKeepValid(srv.Requests().at(0).body);
  EXPECT_EQ(form.Encode(),
            "client_id=0f3a&client_secret=s3cret-value&grant_type=client_credentials");

  // A wrong secret gets a 401, and the text stacks GetToken's prefix, "request failed", the
  // status, and the TokenError's "code, description".
  auto refused = as->GetToken(kBg, ClientCredentials("0f3a", core::Secret("wrong")));
  EXPECT_EQ(refused.error().text(),
            "getting token for client '0f3a' failed: request failed: status code returned 401: "
            "invalid_client, Bad client credentials");
  // The StatusError must also be reachable in the chain, not only present in the text.
  ASSERT_NE(core::As<httperr::StatusError>(refused.error()), nullptr);
  EXPECT_EQ(core::As<httperr::StatusError>(refused.error())->status(), 401);
}

// A token fetched through the issuer stays masked in peers' texts once dropped until the
// lifetime its answer states has passed (counted from the answer, on the client's clock), and
// no longer; an answer without a lifetime keeps the default.
TEST(BackupAccountServerTest, ADroppedIssuedTokenStaysMaskedUntilItsStatedExpiry) {
  // The client's clock is set answered_ago before now, so the stated expiry is now - answered_ago
  // + expires_in. For example, 3601s ago plus 3600 means the token expired one second ago, and it
  // is no longer masked once forgotten.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::chrono::system_clock::duration answered_ago;
    std::string answer;
    std::string token;
    bool masked_once_forgotten;
  };
  const std::vector<Case> cases = {
      {"expired a second ago", std::chrono::seconds(3601),
       R"({"access_token":"issued-token-expired-1","expires_in":3600})", "issued-token-expired-1",
       false},
      {"expired an hour ago", std::chrono::hours(2),
       R"({"access_token":"issued-token-expired-2","expires_in":3600})", "issued-token-expired-2",
       false},
      {"valid for an hour", std::chrono::seconds(0),
       R"({"access_token":"issued-token-valid-3","expires_in":3600})", "issued-token-valid-3",
       true},
      {"valid for two days", std::chrono::seconds(0),
       R"({"access_token":"issued-token-valid-4","expires_in":172800})", "issued-token-valid-4",
       true},
      {"no lifetime", std::chrono::hours(2), R"({"access_token":"issued-token-unknown-5"})",
       "issued-token-unknown-5", true},
  };
  for (const Case& c : cases) {
    httpfake::Server srv;
    srv.On("POST", "/qh/idp/token", Reply::Json(200, c.answer));
    // Only the client sees this clock; ForgetExpiredSecrets later runs against the present.
    clocking::FakeClock clock(now - c.answered_ago);
    {
      // The issuer lives in its own block, so the token is dropped before the expired secrets are
      // forgotten.
      token_issuer::Issuer issuer(
          std::make_shared<const ClientCredentials>("0f3a", core::Secret("s3cret-value")),
          NewHTTPClient(srv.Url(), Plain(), &clock));
      auto tok = issuer.Token(kBg);
      ASSERT_OK(tok);
      EXPECT_EQ(tok->Reveal(), c.token) << c.name;
    }
    core::ForgetExpiredSecrets();
    // A masked token reads back as "***"; with no lifetime, expires_in decodes to 0,
    // MaskDroppedUntil is skipped, and the default still masks it two hours on.
    EXPECT_EQ(core::MaskHeldSecrets(c.token) == "***", c.masked_once_forgotten) << c.name;
  }
}

// A 200 without a usable token is a failure, not an empty bearer token for the next request.
TEST(BackupAccountServerTest, ATokenAnswerWithoutAnAccessTokenFails) {
  // A missing, null and empty access_token all decode to an empty secret, and each must give
  // kNoAccessToken.
  const char* bodies[] = {
      R"({"expires_in":3600})",
      R"({"access_token":null,"expires_in":3600})",
      R"({"access_token":"","expires_in":3600})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    httpfake::Server srv;
    srv.On("POST", "/qh/idp/token", Reply::Json(200, body));
    auto tok = NewHTTPClient(srv.Url(), Plain())
                   ->GetToken(kBg, ClientCredentials("0f3a", core::Secret("s3cret-value")));
    // ErrorIs finds the sentinel through GetToken's wrap, so callers can test for it by identity.
    EXPECT_THAT(tok, tmtest::ErrorIs(kNoAccessToken));
    EXPECT_THAT(tok, tmtest::ErrorHasText("getting token for client '0f3a' failed: token "
                                          "response holds no access token"));
  }
}

// Runs the device-code grant: it authorizes, fails while pending, then gets a token once the fake
// approves it.
TEST(BackupAccountServerTest, DeviceCodeFlowShowsPendingInTheErrorChain) {
  httpfake::Server srv;
  cloudfake::BackupAccountServer fake(srv);
  fake.AddClient("cli", "x");
  auto as = NewHTTPClient(srv.Url(), Plain());

  // The spaces in the display name and scope are sent form-encoded as "+".
  auto info = as->DeviceAuthorization(kBg, "cli", "Cluster One", "openid offline");
  ASSERT_OK(info);
  EXPECT_EQ(info->device_code.Reveal(), "device-code-1");
  EXPECT_EQ(info->user_code, "USER-1");
  EXPECT_EQ(info->interval, 5);
  // The raw body is compared, so this also checks the order client_id, display_name, scope in
  // which DeviceAuthorization sets the fields.
  EXPECT_EQ(srv.Requests().at(0).body,
            "client_id=cli&display_name=Cluster+One&scope=openid+offline");

  const DeviceCodeCredentials grant("cli", info->device_code);
  // Before Approve, the fake answers 400 with authorization_pending.
  auto pending = as->GetToken(kBg, grant);
  ASSERT_THAT(
      pending,
      tmtest::ErrorTextIs(
          "getting token for client-id cli failed: request failed: status code returned 400: "
          "authorization_pending, The user has not yet confirmed"));
  auto* status = core::As<httperr::StatusError>(pending.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status(), 400);
  // The TokenError sits under the StatusError, so a polling caller can read the OAuth code through
  // core::As.
  auto* oauth = core::As<TokenError>(pending.error());
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->title, "authorization_pending");
  // The device code is a credential: never in an error.
  EXPECT_EQ(pending.error().text().find("device-code-1"), std::string::npos);
  // The grant_type URN has its colons percent-encoded in the form.
  EXPECT_EQ(
      urlx::ParseQueryKeepValid(srv.Requests().back().body).Encode(),
      "client_id=cli&device_code=device-code-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-"
      "type%3Adevice_code");

  // The same grant, sent again after approval, now returns a token.
  fake.Approve("device-code-1");
  auto tok = as->GetToken(kBg, grant);
  ASSERT_OK(tok);
  EXPECT_EQ(tok->access_token.Reveal(), "at-1");
}

// The replies for each path are served to the successive calls in the order listed. The 201 reply
// holds a token but still fails; its body decodes as a TokenError with an empty code and
// description, hence the bare ", ".
TEST(BackupAccountServerTest, RepliesThatAreNoTokens) {
  httpfake::Server srv;
  srv.On("POST", "/qh/idp/token",
         {Reply::Status(200, "not json"), Reply::Status(503, "<html>busy</html>"),
          Reply::Json(201, R"({"access_token":"t"})")});
  srv.On("POST", "/qh/idp/device_authorization",
         {Reply::Json(400, R"({"error":"invalid_scope","error_description":"no"})"),
          Reply::Status(502, "gateway")});
  auto as = NewHTTPClient(srv.Url(), Plain());
  const ClientCredentials creds("id1", core::Secret("pw"));

  // A 200 that is not JSON fails in decoding, and its text carries no status.
  EXPECT_THAT(as->GetToken(kBg, creds),
              tmtest::ErrorHasText(
                  "getting token for client 'id1' failed: failed to parse response body: "));
  // A 503 with an HTML body cannot be decoded as a TokenError, so the status wraps "error parsing
  // failed" and there is no "request failed".
  auto html = as->GetToken(kBg, creds);
  EXPECT_THAT(html, tmtest::ErrorHasText(
                        "getting token for client 'id1' failed: status code returned 503: error "
                        "parsing failed: "));
  ASSERT_NE(core::As<httperr::StatusError>(html.error()), nullptr);
  EXPECT_EQ(core::As<httperr::StatusError>(html.error())->status(), 503);
  // Only 200 is a token.
  EXPECT_THAT(as->GetToken(kBg, creds),
              tmtest::ErrorHasText("failed: request failed: status code returned 201: , "));

  // A 400 with an OAuth body is reported through the same ReplyError path as GetToken's.
  EXPECT_EQ(
      as->DeviceAuthorization(kBg, "c", "d", "s").error().text(),
      "device authorization failed: request failed: status code returned 400: invalid_scope, no");
  EXPECT_THAT(as->DeviceAuthorization(kBg, "c", "d", "s"),
              tmtest::ErrorHasText(
                  "device authorization failed: status code returned 502: error parsing failed: "));
}

// The last name and the language are left empty, so the round trip also covers the keys that are
// left out.
TEST(BackupAccountServerTest, GetUser) {
  httpfake::Server srv;
  cloudfake::BackupAccountServer fake(srv);
  account_servers_users::User user;
  user.id = uuidx::UUID::NewV4();
  user.version = 3;
  user.enabled = true;
  user.login = "op";
  user.tenant_id = uuidx::UUID::NewV4();
  user.contact.email = "op@example.com";
  user.contact.firstname = "Op";
  user.personal_tenant_id = uuidx::UUID::NewV4();
  user.notifications = {"quota", "maintenance"};
  fake.AddUser(user);
  auto as = NewHTTPClient(srv.Url(), Plain());

  auto got = as->GetUser(kBg, user.id);
  ASSERT_OK(got);
  EXPECT_EQ(*got, user);
  // The id is appended to /api/2/users/ as its String() text.
  EXPECT_EQ(srv.Requests().at(0).path, "/api/2/users/" + user.id.String());

  // An unknown id gets the fake's 404, whose error text appears under "rest request failed".
  const uuidx::UUID other = uuidx::UUID::NewV4();
  EXPECT_EQ(as->GetUser(kBg, other).error().text(),
            "get user id " + other.String() +
                " failed: rest request failed: status code returned 404: AccountServer.NotFound: "
                "user not found");
}

}  // namespace
}  // namespace backup_account_server
