/*
 * These tests drive the Panel fake over HTTPS with a real HTTP client that trusts the panel's own
 * CA. They cover login outcomes, the session rules on the other routes, the identity-provider
 * resources, request recording and injected replies. Most tests log in through LogIn and then send
 * with Headers, the form with a token, or BrowserHeaders, the form without one. A last test
 * compares fresh panels against recorded panel answers, setting each up from its fixture through
 * the panel's own routes.
 */
#include "testing/clusterfake/panel_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "pkg/clients/http_client/http_client.h"
#include "pkg/clocking/clock.h"
#include "testing/clusterfake/fixture.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

const app_info::AppInfo kApp = *app_info::New("tethermill", "1.0.0", "1");

struct Session {
  std::string id;  // the value of session0
  std::string token;
};

// The panel over HTTPS, called with a plain client that sets every header
// itself.
class PanelFakeTest : public ::testing::Test {
 protected:
  PanelFakeTest() {
    httpc::TlsConfig tls;
    // The client trusts the panel's new CA through extra_ca_pem; without it the handshake fails,
    // as the TLS test below shows.
    tls.extra_ca_pem = panel_.server().CaPem();
    client_ = http_client::NewWithTLSConfig({.timeout = std::chrono::seconds(30)}, tls, kApp,
                                            clocking::Real());
  }

  std::string Url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(panel_.server().Port()) + path;
  }

  http_client::Response Send(const std::string &method, const std::string &path,
                             const std::string &body = {}, httpc::Header header = {}) {
    auto got = client_->Do({.method = method, .url = Url(path), .header = header, .body = body});
    EXPECT_OK(got);
    // On failure EXPECT_OK has already marked the test. The empty Response lets callers carry on
    // and fail on their own checks.
    return got.ok() ? *got : http_client::Response{};
  }

  Session LogIn() {
    http_client::Response r =
        Send("POST", "/api/v2/login", R"({"username":"panel-admin","password":"panel-password"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string session;
    for (const std::string &cookie : r.header.Values("Set-Cookie")) {
      // rfind at position 0 tests the prefix. The substring runs from just past "session0=" (9
      // characters) to the first ';', so "session0=sess-1; Path=/; HttpOnly" gives "sess-1".
      if (cookie.rfind("session0=", 0) == 0) session = cookie.substr(9, cookie.find(';') - 9);
    }
    return {session, nlohmann::json::parse(r.body).value("scoped_token", "")};
  }

  // What the identity-provider client sends: the session in three cookies, the
  // scoped token and an Accept header besides the two fixed headers.
  static httpc::Header Headers(const Session &s) {
    httpc::Header h;
    h.Set("Accept", "application/json, text/plain, */*");
    h.Set("X-Auth-Token", s.token);
    h.Set("X-Requested-With", "XMLHttpRequest");
    h.Set("X-Session-Id", "0");
    // The third cookie, "session", is ignored by the panel's check; only session0 and sessionf
    // must match.
    h.Set("Cookie", "session0=" + s.id + "; sessionf=" + s.id + "; session=" + s.id);
    return h;
  }

  // What the panel API client sends: the session in session0 and sessionf, no
  // token.
  static httpc::Header BrowserHeaders(const Session &s) {
    httpc::Header h;
    h.Set("X-Requested-With", "XMLHttpRequest");
    h.Set("X-Session-Id", "0");
    h.Set("Cookie", "session0=" + s.id + "; sessionf=" + s.id);
    return h;
  }

  http_client::Response Call(const Session &s, const std::string &method, const std::string &path,
                             const std::string &body = {}) {
    return Send(method, path, body, Headers(s));
  }

  Panel panel_{Panel::Https{}};
  http_client::ClientPtr client_;
};

TEST_F(PanelFakeTest, LoginAnswersTheUserWithAScopedTokenAndASessionCookie) {
  // The bodies are a wrong password, a non-string password, a missing username, text that is not
  // JSON, and a JSON array. Only the last two are not objects, so only they get 400.
  const std::pair<std::string, int> refused[] = {
      {R"({"username":"panel-admin","password":"nope"})", 401},
      {R"({"username":"panel-admin","password":7})", 401},
      {R"({"password":"panel-password"})", 401},
      {"not json", 400},
      {R"(["panel-admin","panel-password"])", 400},
  };
  for (const auto &[body, status] : refused) {
    http_client::Response r = Send("POST", "/api/v2/login", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_TRUE(nlohmann::json::parse(r.body)["error"]["message"].is_string()) << r.body;
    // A refused login must set no cookie, so no session exists for it.
    EXPECT_FALSE(r.header.Has("Set-Cookie")) << body;
  }

  Session s = LogIn();
  EXPECT_EQ(panel_.ScopedTokens(), std::vector<std::string>{s.token});
  EXPECT_EQ(panel_.Sessions(), std::vector<std::string>{s.id});
  EXPECT_EQ(Call(s, "GET", "/api/v2/domains").status, 200);
  // Five refused logins plus one accepted make six logged requests.
  EXPECT_EQ(panel_.Logins(), 6u) << "refused logins count too";
}

TEST_F(PanelFakeTest, EveryRouteButTheLoginNeedsALiveSession) {
  Session s = LogIn();
  // Two live sessions let the cases mix one session's cookies with the other's token or cookie.
  Session other = LogIn();
  struct Case {
    const char *name;
    std::function<void(httpc::Header &)> change;
  };
  const Case cases[] = {
      {"token of another session", [&](httpc::Header &h) { h.Set("X-Auth-Token", other.token); }},
      {"no X-Requested-With", [](httpc::Header &h) { h.Del("X-Requested-With"); }},
      {"X-Session-Id not 0", [](httpc::Header &h) { h.Set("X-Session-Id", "1"); }},
      {"no sessionf",
       [&](httpc::Header &h) { h.Set("Cookie", "session0=" + s.id + "; session=" + s.id); }},
      {"sessionf of another session",
       [&](httpc::Header &h) { h.Set("Cookie", "session0=" + s.id + "; sessionf=" + other.id); }},
      {"two Cookie headers",
       [&](httpc::Header &h) {
         h.Set("Cookie", "session0=" + s.id);
         h.Add("Cookie", "sessionf=" + s.id);
       }},
      {"unknown session",
       [](httpc::Header &h) {
         h.Set("Cookie", "session0=forged; sessionf=forged; session=forged");
       }},
  };
  const std::string d = panel_.resources().AddDomain("partner");
  const std::string i = panel_.resources().AddIDP(d, {{"name", "sso"}});
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v2/domains"},
      {"GET", "/api/v2/domains/" + d + "/idp/"},
      {"POST", "/api/v2/domains/" + d + "/idp/"},
      {"GET", "/api/v2/domains/" + d + "/idp/" + i},
      {"PATCH", "/api/v2/domains/" + d + "/idp/" + i + "/"},
  };
  for (const auto &[method, path] : routes) {
    for (const Case &c : cases) {
      httpc::Header h = Headers(s);
      c.change(h);
      // Every case breaks exactly one rule on every route, and each must be refused 401.
      EXPECT_EQ(Send(method, path, "{}", h).status, 401) << method << " " << path << ": " << c.name;
    }
    // Both clients' forms of the session pass.
    EXPECT_EQ(Call(s, method, path, "{}").status / 100, 2) << method << " " << path;
    // The second session, in the browser form without a token, must also pass, so both client
    // forms are accepted on every route.
    EXPECT_EQ(Send(method, path, "{}", BrowserHeaders(other)).status / 100, 2)
        << method << " " << path;
  }
  // One IDP comes from AddIDP and one from each of the two accepted POSTs, giving three. The seven
  // refused POSTs create none.
  EXPECT_EQ(panel_.resources().IDPs(d).size(), 3u) << "only the accepted POSTs create";

  panel_.RevokeSessions();
  // After revocation, a session that passed just before is refused.
  EXPECT_EQ(Call(s, "GET", "/api/v2/domains").status, 401);
}

TEST_F(PanelFakeTest, HoldsIdpsInCreationOrderAndMergesUpdates) {
  Session s = LogIn();
  const std::string d = panel_.resources().AddDomain("partner");
  panel_.resources().AddDomain("other");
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
  // The secret is stored, as the PATCH check below shows, but the create answer leaves it out.
  EXPECT_FALSE(first.contains("client_secret")) << "the panel does not echo secrets";
  // A second IDP named "a" checks that listing keeps creation order rather than name order.
  Call(s, "POST", path, R"({"name":"a","issuer":"https://i"})");

  auto list = nlohmann::json::parse(Call(s, "GET", path).body)["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "b");
  EXPECT_EQ(list[1]["name"], "a");

  http_client::Response patched =
      Call(s, "PATCH", path + id + "/", R"({"client_id":"c2","client_secret":"s2"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto stored = panel_.resources().IDP(d, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["client_id"], "c2");
  EXPECT_EQ((*stored)["client_secret"], "s2");
  EXPECT_EQ((*stored)["issuer"], "https://i");
  EXPECT_EQ((*stored)["request_timeout"], 10);
  // The PATCH merges into the stored IDP: issuer, request_timeout and mapping survive from the
  // create.
  EXPECT_EQ((*stored)["mapping"].size(), 1u) << "keys the update does not carry stay";
  EXPECT_EQ(nlohmann::json::parse(Call(s, "GET", path + id).body)["client_id"], "c2");

  EXPECT_EQ(Call(s, "GET", "/api/v2/domains/nope/idp/").status, 404);
  EXPECT_EQ(Call(s, "GET", path + "nope").status, 404);
  EXPECT_EQ(Call(s, "PATCH", path + "nope/", "{}").status, 404);
  EXPECT_EQ(Call(s, "POST", path, "not json").status, 400);
}

TEST_F(PanelFakeTest, RecordsWritesAndPlaysInjectedFailuresOnce) {
  Session s = LogIn();
  const std::string d = panel_.resources().AddDomain("partner");
  const std::string path = "/api/v2/domains/" + d + "/idp/";
  // Clearing drops the login from the record, so the three requests below are all that is seen.
  panel_.server().ClearRequests();
  panel_.Inject("GET", path, {httpfake::Reply::Json(500, R"({"error":{"message":"boom"}})")});
  // The injected 500 answers only the next GET of that path; the GET after it reaches the
  // resources and gets 200.
  EXPECT_EQ(Call(s, "GET", path).status, 500);
  EXPECT_EQ(Call(s, "GET", path).status, 200);
  Call(s, "POST", path, R"({"name":"x"})");

  auto seen = panel_.server().Requests();
  // The request answered by the injected reply is still recorded, so it counts among the three.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, path);
  auto writes = panel_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].body, R"({"name":"x"})");

  panel_.Inject("POST", "/api/v2/login", {httpfake::Reply::Status(503)});
  // Injected replies come before the open login route too, so even a body without credentials gets
  // the 503.
  EXPECT_EQ(Send("POST", "/api/v2/login", "{}").status, 503);
}

TEST(PanelFakeTlsTest, ClientsThatDoNotTrustItsCaAreRefused) {
  Panel panel{Panel::Https{}};
  // An empty TLS config does not trust the panel's CA. The handshake fails, so the server records
  // no request.
  auto untrusting = http_client::NewWithTLSConfig({}, {}, kApp, clocking::Real());
  auto got = untrusting->Do({.method = "GET", .url = panel.Url()});
  EXPECT_THAT(got, tmtest::ErrorHasText("SSL certificate problem"));
  EXPECT_TRUE(panel.server().Requests().empty());
}

// Every placeholder {name} of `text` replaced by its value.
std::string Filled(std::string text, const std::map<std::string, std::string> &values) {
  for (const auto &[name, value] : values) {
    const std::string key = "{" + name + "}";
    // The search resumes after the inserted value, so a value that contains its own placeholder is
    // not replaced again. For example, "/api/v2/domains/{domain}/idp/" with domain "d-1" becomes
    // "/api/v2/domains/d-1/idp/".
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return text;
}

// The fake against the panel's recorded answers (fixtures/panel): each request on a fresh
// panel set up as the recording was, sent with a session unless it is the login itself.
TEST(PanelFakeFixtureTest, AnswersLikeTheRecordedPanel) {
  const char *const names[] = {
      "login.json",
      "login-wrong-password.json",
      "domains-list.json",
      "idp-create.json",
      "idp-patch.json",
      "idp-get-unknown.json",
      "s3-get-disabled.json",
      "s3-quota-post.json",
      "s3-quota-post-disabled.json",
      "s3-usage-disabled.json",
      "storage-policies-list.json",
      "compute-cluster.json",
      "clusters-list.json",
      "domain-quota-get.json",
      "domain-quota-post.json",
      "storage-policy-post.json",
      "project-quota-post.json",
      "s3service-domain-put.json",
  };
  for (const char *name : names) {
    SCOPED_TRACE(name);
    auto f = LoadFixture(std::string("panel/") + name);
    ASSERT_OK(f);
    Panel panel{Panel::Https{}};
    httpc::TlsConfig tls;
    tls.extra_ca_pem = panel.server().CaPem();
    auto client = http_client::NewWithTLSConfig({.timeout = std::chrono::seconds(30)}, tls, kApp,
                                                clocking::Real());
    const std::string base = "https://127.0.0.1:" + std::to_string(panel.server().Port());
    auto send = [&](const std::string &method, const std::string &path, const std::string &body,
                    const httpc::Header &header) {
      auto got = client->Do({.method = method, .url = base + path, .header = header, .body = body});
      EXPECT_OK(got);
      return got.ok() ? *got : http_client::Response{};
    };

    http_client::Response login = send(
        "POST", "/api/v2/login", R"({"username":"panel-admin","password":"panel-password"})", {});
    ASSERT_EQ(login.status, 200) << login.body;
    // The session of the login just made is used by both the setup requests and the request under
    // test.
    const std::string session = panel.Sessions().back();
    httpc::Header with_session;
    with_session.Set("X-Requested-With", "XMLHttpRequest");
    with_session.Set("X-Session-Id", "0");
    with_session.Set("Cookie", "session0=" + session + "; sessionf=" + session);

    std::map<std::string, std::string> ids;
    for (const auto &d : f->setup.value("domains", nlohmann::json::array())) {
      const std::string id = panel.resources().AddDomain(d.get<std::string>());
      // Only the first domain fills {domain}; later domains are created but not named.
      if (!ids.count("domain")) ids["domain"] = id;
    }
    for (const auto &idp : f->setup.value("idps", nlohmann::json::array())) {
      http_client::Response made =
          send("POST", Filled("/api/v2/domains/{domain}/idp/", ids), idp.dump(), with_session);
      ASSERT_EQ(made.status, 201) << made.body;
      // Each created IDP overwrites "idp", so {idp} refers to the last one created.
      ids["idp"] = nlohmann::json::parse(made.body).value("id", "");
    }
    for (const auto &project : f->setup.value("s3_projects", nlohmann::json::array())) {
      const std::string path =
          "/api/v2/domains/{domain}/projects/" + project.get<std::string>() + "/s3";
      ASSERT_EQ(send("POST", Filled(path, ids), "", with_session).status, 201);
    }
    for (const auto &policy : f->setup.value("policies", nlohmann::json::array())) {
      panel.resources().AddStoragePolicy(policy);
    }

    const bool is_login = f->path == "/api/v2/login";
    http_client::Response got =
        send(f->method, Filled(f->path, ids),
             f->request_body.is_null() ? "" : Filled(f->request_body.dump(), ids),
             is_login ? httpc::Header{} : with_session);
    // An empty body compares as null; a body that is not JSON compares as a discarded value.
    const nlohmann::json answer =
        got.body.empty() ? nlohmann::json() : nlohmann::json::parse(got.body, nullptr, false);
    EXPECT_THAT(Differences(*f, got.status, answer), ::testing::IsEmpty()) << got.body;
    if (is_login && got.status == 200) {
      // The Set-Cookie value read here must start with session0, which carries the session.
      EXPECT_EQ(got.header.Get("Set-Cookie").rfind("session0=", 0), 0u)
          << "the session comes in its cookie";
    }
  }
}

}  // namespace
}  // namespace clusterfake
