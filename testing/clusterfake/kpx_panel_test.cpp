/*
 * Drives the panel over real HTTPS with a client that trusts the panel's CA. The fixture's helpers
 * build URLs from Address and Port, log in by posting the default credentials, and turn the answer
 * into a session (scoped token plus the three cookies) that Headers spreads over the headers every
 * route checks. The tests cover the login, each session check on each route, IdP storage and
 * merging, request recording with scripted failures, and refusal of a client that does not trust
 * the CA.
 */
#include "testing/clusterfake/kpx_panel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/clocking/clock.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

const app_info::AppInfo kApp = *app_info::New("tethermill", "1.0.0", "1");

struct Session {
  std::string token;
  std::string cookie;  // session0, sessionf and session
};

class KpxPanelTest : public ::testing::Test {
 protected:
  KpxPanelTest() {
    httpc::TlsConfig tls;
    // Without the panel's CA the TLS handshake fails, as the last test shows.
    tls.extra_ca_pem = panel_.CaPem();
    client_ = http_client::NewWithTLSConfig({.timeout = std::chrono::seconds(30)}, tls, kApp,
                                            clocking::Real());
  }

  std::string Url(const std::string& path) const {
    return panel_.Address() + ":" + std::to_string(panel_.Port()) + path;
  }

  http_client::Response Send(const std::string& method, const std::string& path,
                             const std::string& body = {}, httpc::Header header = {}) {
    auto got = client_->Do({.method = method, .url = Url(path), .header = header, .body = body});
    EXPECT_OK(got);
    // A transport error fails the test but still returns an empty Response so the caller can go
    // on.
    return got.ok() ? *got : http_client::Response{};
  }

  Session LogIn() {
    http_client::Response r =
        Send("POST", "/api/v2/login", R"({"username":"kpx-admin","password":"kpx-password"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.header.Get("Set-Cookie");
    // From "session0=kpx-session-1; Path=/; HttpOnly" the text before ';' is
    // "session0=kpx-session-1" and the text after '=' is "kpx-session-1", which then fills all
    // three cookies the panel expects.
    std::string session = cookie.substr(0, cookie.find(';'));
    session = session.substr(session.find('=') + 1);
    return {nlohmann::json::parse(r.body).value("scoped_token", ""),
            "session0=" + session + "; sessionf=" + session + "; session=" + session};
  }

  static httpc::Header Headers(const Session& s) {
    httpc::Header h;
    h.Set("Accept", "application/json, text/plain, */*");
    h.Set("X-Auth-Token", s.token);
    h.Set("X-Requested-With", "XMLHttpRequest");
    h.Set("X-Session-Id", "0");
    h.Set("Cookie", s.cookie);
    return h;
  }

  http_client::Response Call(const Session& s, const std::string& method, const std::string& path,
                             const std::string& body = {}) {
    return Send(method, path, body, Headers(s));
  }

  KpxPanel panel_;
  http_client::ClientPtr client_;
};

TEST_F(KpxPanelTest, LoginAnswersAScopedTokenAndASessionCookie) {
  http_client::Response wrong =
      Send("POST", "/api/v2/login", R"({"username":"kpx-admin","password":"nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(nlohmann::json::parse(wrong.body)["error"]["message"],
            "The username or password is incorrect");
  EXPECT_FALSE(wrong.header.Has("Set-Cookie"));

  Session s = LogIn();
  EXPECT_EQ(panel_.ScopedTokens(), std::vector<std::string>{s.token});
  ASSERT_EQ(panel_.Sessions().size(), 1u);
  EXPECT_EQ(s.cookie.find("session0=" + panel_.Sessions()[0] + ";"), 0u) << s.cookie;
  EXPECT_EQ(Call(s, "GET", "/api/v2/domains").status, 200);
}

TEST_F(KpxPanelTest, EveryRouteButTheLoginNeedsTheWholeSession) {
  Session s = LogIn();
  // A second login gives a token that is valid but belongs to another session.
  Session other = LogIn();
  struct Case {
    const char* name;
    std::function<void(httpc::Header&)> change;
  };
  // Each case removes or alters exactly one piece of otherwise valid headers, so each 401 shows
  // that the piece is checked on its own.
  const Case cases[] = {
      {"no token", [](httpc::Header& h) { h.Del("X-Auth-Token"); }},
      {"token of another session", [&](httpc::Header& h) { h.Set("X-Auth-Token", other.token); }},
      {"no X-Requested-With", [](httpc::Header& h) { h.Del("X-Requested-With"); }},
      {"X-Session-Id not 0", [](httpc::Header& h) { h.Set("X-Session-Id", "1"); }},
      {"Accept of another kind", [](httpc::Header& h) { h.Set("Accept", "application/json"); }},
      {"no sessionf",
       [&](httpc::Header& h) {
         h.Set("Cookie", "session0=" + panel_.Sessions()[0] + "; session=" + panel_.Sessions()[0]);
       }},
      {"no session",
       [&](httpc::Header& h) {
         h.Set("Cookie", "session0=" + panel_.Sessions()[0] + "; sessionf=" + panel_.Sessions()[0]);
       }},
      {"unknown session",
       [](httpc::Header& h) {
         // The three cookies agree with each other, so only the lookup of the session fails.
         h.Set("Cookie", "session0=forged; sessionf=forged; session=forged");
       }},
  };
  const std::string d = panel_.AddDomain("partner");
  const std::string i = panel_.AddIdp(d, {{"name", "sso"}});
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v2/domains"},
      {"GET", "/api/v2/domains/" + d + "/idp/"},
      {"POST", "/api/v2/domains/" + d + "/idp/"},
      {"GET", "/api/v2/domains/" + d + "/idp/" + i},
      {"PATCH", "/api/v2/domains/" + d + "/idp/" + i + "/"},
  };
  for (const auto& [method, path] : routes) {
    for (const Case& c : cases) {
      httpc::Header h = Headers(s);
      c.change(h);
      // Every refused request, the POST included, sends a body, and none of the refused POSTs may
      // create an IdP.
      EXPECT_EQ(Send(method, path, "{}", h).status, 401) << method << " " << path << ": " << c.name;
    }
    // Dividing by 100 accepts both 200 and 201.
    EXPECT_EQ(Call(s, method, path, "{}").status / 100, 2) << method << " " << path;
  }
  // One IdP from AddIdp and one from the single accepted POST.
  EXPECT_EQ(panel_.Idps(d).size(), 2u) << "only the accepted POST creates";
}

TEST_F(KpxPanelTest, HoldsIdpsInCreationOrderAndMergesUpdates) {
  Session s = LogIn();
  const std::string d = panel_.AddDomain("partner");
  panel_.AddDomain("other");
  auto domains = nlohmann::json::parse(Call(s, "GET", "/api/v2/domains").body)["data"];
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0]["id"], d);
  EXPECT_EQ(domains[0]["name"], "partner");
  EXPECT_EQ(domains[1]["name"], "other");

  const std::string path = "/api/v2/domains/" + d + "/idp/";
  http_client::Response created =
      Call(s, "POST", path,
           R"({"name":"b","issuer":"https://i","client_id":"c1","client_secret":"s1",)"
           R"("request_timeout":10,"mapping":[{"local":[],"remote":[{"type":"sub"}]}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto first = nlohmann::json::parse(created.body);
  const std::string id = first["id"];
  EXPECT_EQ(first["domain_id"], d);
  EXPECT_EQ(first["client_id"], "c1");
  EXPECT_FALSE(first.contains("client_secret")) << "the panel does not echo secrets";
  // Created after "b", so the list shows "b" first: order is by creation, not by name.
  Call(s, "POST", path, R"({"name":"a","issuer":"https://i"})");

  auto list = nlohmann::json::parse(Call(s, "GET", path).body)["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "b");
  EXPECT_EQ(list[1]["name"], "a");

  http_client::Response patched =
      Call(s, "PATCH", path + id + "/", R"({"client_id":"c2","client_secret":"s2"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto stored = panel_.Idp(d, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["client_id"], "c2");
  EXPECT_EQ((*stored)["client_secret"], "s2");
  EXPECT_EQ((*stored)["issuer"], "https://i");
  EXPECT_EQ((*stored)["request_timeout"], 10);
  // The update carried neither mapping, request_timeout nor issuer.
  EXPECT_EQ((*stored)["mapping"].size(), 1u) << "keys the update does not carry stay";
  EXPECT_EQ(nlohmann::json::parse(Call(s, "GET", path + id).body)["client_id"], "c2");

  // Unknown domains and IdPs answer 404; a body that is not JSON answers 400.
  EXPECT_EQ(Call(s, "GET", "/api/v2/domains/nope/idp/").status, 404);
  EXPECT_EQ(Call(s, "GET", path + "nope").status, 404);
  EXPECT_EQ(Call(s, "PATCH", path + "nope/", "{}").status, 404);
  EXPECT_EQ(Call(s, "POST", path, "not json").status, 400);
}

TEST_F(KpxPanelTest, RecordsRequestsAndPlaysScriptedFailuresOnce) {
  Session s = LogIn();
  const std::string d = panel_.AddDomain("partner");
  const std::string path = "/api/v2/domains/" + d + "/idp/";
  // Drops the login request so the counts below start from zero.
  panel_.ClearRequests();
  panel_.FailNext("GET", path, httpfake::Reply::Json(500, R"({"error":{"message":"boom"}})"));
  EXPECT_EQ(Call(s, "GET", path).status, 500);
  // A scripted reply is played once; the same request then gets the normal answer.
  EXPECT_EQ(Call(s, "GET", path).status, 200);
  Call(s, "POST", path, R"({"name":"x"})");

  auto seen = panel_.Requests();
  // The scripted 500 is recorded too: two GETs and one POST.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, path);
  auto writes = panel_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].body, R"({"name":"x"})");

  panel_.FailNext("POST", "/api/v2/login", httpfake::Reply::Status(503));
  // The scripted reply is played although a body of "{}" would otherwise be refused.
  EXPECT_EQ(Send("POST", "/api/v2/login", "{}").status, 503);
}

TEST(KpxPanelTlsTest, ClientsThatDoNotTrustItsCaAreRefused) {
  KpxPanel panel;
  // An empty TLS config adds no CA, so the panel's certificate is not trusted.
  auto untrusting = http_client::NewWithTLSConfig({}, {}, kApp, clocking::Real());
  auto got = untrusting->Do(
      {.method = "GET", .url = panel.Address() + ":" + std::to_string(panel.Port()) + "/"});
  EXPECT_THAT(got, tmtest::ErrorHasText("SSL certificate problem"));
  // The handshake fails before any request reaches the recorder.
  EXPECT_TRUE(panel.Requests().empty());
}

}  // namespace
}  // namespace clusterfake
