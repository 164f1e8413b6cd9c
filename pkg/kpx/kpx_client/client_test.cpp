#include "pkg/kpx/kpx_client/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/kpx/kpx_client/quiet_decode.h"
#include "pkg/kpx/kpx_client/storage_client.h"
#include "pkg/logcore/context.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/httpfake/scripted_replies.h"
#include "testing/log_capture.h"

namespace kpx_client {
namespace {

using httpfake::Reply;
using nlohmann::json;

const app_info::AppInfo kApp = *app_info::New("tethermill", "1.2.3", "45");
const core::Context kCtx = core::Context::Background();

// A login answer that the panel accepts, with its session cookie.
Reply GoodLogin(const std::string& token = "scoped-1", const std::string& session = "sess-1") {
  return Reply::Json(200, R"({"id":"u1","name":"admin","scoped_token":")" + token + R"("})")
      .Header("Set-Cookie", "session0=" + session + "; Path=/; HttpOnly");
}

httpfake::Server::Options Https() {
  httpfake::Server::Options o;
  o.tls = true;
  return o;
}

// A storage client of the panel served by `srv`, trusting the server's CA unless `tls` says
// otherwise.
KPXStorageClient ClientOf(const httpfake::Server& srv, std::optional<TLSOptions> tls = {},
                          clocking::Clock* clock = nullptr) {
  StorageClientOptions o;
  o.tls = tls ? *tls : TLSOptions{.insecure = false, .ca_file = "", .extra_ca_pem = srv.CaPem()};
  o.port = std::to_string(srv.Port());
  o.clock = clock;
  auto c = NewKPXStorageClient(kApp, "127.0.0.1", o);
  if (!c.ok()) throw std::logic_error(c.error().text());
  return *c;
}

KPXStorageClient ClientOf(const clusterfake::Panel& panel) {
  StorageClientOptions o;
  o.tls.extra_ca_pem = panel.server().CaPem();
  o.port = std::to_string(panel.server().Port());
  auto c = NewKPXStorageClient(kApp, panel.Url(), o);
  if (!c.ok()) throw std::logic_error(c.error().text());
  return *c;
}

TEST(KPXClientTest, BaseAddressIsTheClusterHostOnThePanelPort) {
  struct Case {
    std::string address;
    std::string port;
    std::string kpx_addr;
    std::string base_url;
  };
  const std::vector<Case> cases = {
      {"https://h:5000/v3", kPanelPort, "https://h", "https://h:8888"},
      {"h", kPanelPort, "https://h", "https://h:8888"},
      {" http://10.0.0.7:80/x?y=1 ", kPanelPort, "http://10.0.0.7", "http://10.0.0.7:8888"},
      {"[fd00::1]:5000", kPanelPort, "https://[fd00::1]", "https://[fd00::1]:8888"},
      {"https://h:5000/v3", "18443", "https://h", "https://h:18443"},
  };
  for (const Case& c : cases) {
    auto client = NewKPXClient(c.address, httpc::Client(), c.port);
    ASSERT_OK(client) << c.address;
    EXPECT_EQ(client->kpx_addr(), c.kpx_addr) << c.address;
    EXPECT_EQ(client->base_url(), c.base_url) << c.address;
    EXPECT_TRUE(client->KpxToken().empty());
  }
  EXPECT_EQ(NewKPXClient("", httpc::Client()).error().text(),
            "failed to sanitize KPX address: input address is empty");
  EXPECT_THAT(NewKPXStorageClient(kApp, "http://bad host/"),
              tmtest::ErrorHasText("failed to sanitize KPX address: failed to parse URI: "));
}

TEST(KPXClientTest, LoginBridgesTheSessionAndEveryCallCarriesIt) {
  httpfake::Server srv(Https());
  srv.On("POST", "/api/v2/login", GoodLogin("scoped-1", "sess-1"));
  srv.On("GET", "/api/v2/domains",
         Reply::Json(200, R"({"data":[{"id":"d1","name":"Default","enabled":true,
                                       "projects_count":2}]})"));
  const KPXStorageClient kpx = ClientOf(srv);

  ASSERT_OK(kpx.Login(kCtx, "admin", core::Secret("pw")));
  EXPECT_EQ(kpx.KpxToken().Reveal(), "scoped-1");
  auto domains = kpx.Domains(kCtx);
  ASSERT_OK(domains);
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ((*domains)[0].name, "Default");
  EXPECT_EQ((*domains)[0].projects_count, 2);

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const httpfake::Recorded& login = reqs[0];
  EXPECT_EQ(json::parse(login.body), json::parse(R"({"username":"admin","password":"pw"})"));
  EXPECT_EQ(login.headers.Get("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(login.headers.Get("X-Session-Id"), "0");
  EXPECT_EQ(login.headers.Get("X-Auth-Token"), "");
  EXPECT_EQ(login.headers.Get("User-Agent"), "tethermill/1.2.3+45");

  const httpfake::Recorded& call = reqs[1];
  EXPECT_EQ(call.target, "/api/v2/domains");
  EXPECT_EQ(call.headers.Get("Accept"), "application/json, text/plain, */*");
  EXPECT_EQ(call.headers.Get("X-Auth-Token"), "scoped-1");
  EXPECT_EQ(call.headers.Get("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(call.headers.Get("X-Session-Id"), "0");
  auto cookies = httpfake::ParseCookies(call.headers.Get("Cookie"));
  ASSERT_TRUE(cookies.has_value()) << call.headers.Get("Cookie");
  EXPECT_EQ(*cookies, (std::map<std::string, std::string>{
                          {"session0", "sess-1"}, {"sessionf", "sess-1"}, {"session", "sess-1"}}));

  // A later login replaces the session: the new token and cookie values go out.
  srv.On("POST", "/api/v2/login", GoodLogin("scoped-2", "sess-2"));
  ASSERT_OK(kpx.LoginExt(kCtx, "admin", core::Secret("pw"), "Default", "admin"));
  ASSERT_OK(kpx.Domains(kCtx));
  const auto again = srv.Requests();
  EXPECT_EQ(json::parse(again[2].body),
            json::parse(R"({"username":"admin","password":"pw","domain":"Default",
                            "project":"admin"})"));
  EXPECT_EQ(again[3].headers.Get("X-Auth-Token"), "scoped-2");
  EXPECT_EQ(httpfake::ParseCookies(again[3].headers.Get("Cookie"))->at("sessionf"), "sess-2");
}

TEST(KPXClientTest, RefusedOrIncompleteLoginsStoreNoSession) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"panel error form", Reply::Json(401, R"({"error":{"message":"Invalid credentials"}})"),
       "KPX authentication failed: Invalid credentials"},
      {"panel error form without message", Reply::Json(401, R"({"error":{}})"),
       "KPX authentication failed: "},
      {"body that is not JSON", Reply::Status(401, "Unauthorized"),
       "KPX authentication failed: rest request failed: status code returned 401: Unauthorized"},
      {"JSON of another form", Reply::Json(403, R"({"error":"forbidden"})"),
       R"(KPX authentication failed: rest request failed: status code returned 403: )"
       R"({"error":"forbidden"})"},
      {"no scoped token",
       Reply::Json(200, R"({"id":"u1","scoped_token":""})").Header("Set-Cookie", "session0=s"),
       "login successful but no scoped_token returned"},
      {"no session cookie", Reply::Json(200, R"({"scoped_token":"scoped-1"})"),
       "failed to set sessionf cookie: session0 cookie not found in cookie jar"},
      {"empty session cookie",
       Reply::Json(200, R"({"scoped_token":"scoped-1"})").Header("Set-Cookie", "session0=; Path=/"),
       "failed to set sessionf cookie: session0 cookie not found in cookie jar"},
  };
  for (const Case& c : cases) {
    httpfake::Server srv(Https());
    srv.On("POST", "/api/v2/login", c.reply);
    const KPXStorageClient kpx = ClientOf(srv);
    EXPECT_EQ(kpx.Login(kCtx, "admin", core::Secret("pw")).text(), c.want) << c.name;
    EXPECT_TRUE(kpx.KpxToken().empty()) << c.name;
    EXPECT_THAT(kpx.Domains(kCtx), tmtest::ErrorIs(kNotAuthenticated)) << c.name;
    EXPECT_EQ(srv.Requests().size(), 1u) << c.name;
  }
}

TEST(KPXClientTest, FailedLoginKeepsTheEarlierSession) {
  httpfake::Server srv(Https());
  srv.On("POST", "/api/v2/login",
         {GoodLogin("scoped-1", "sess-1"),
          Reply::Json(401, R"({"error":{"message":"Invalid credentials"}})"),
          Reply::Json(200, R"({"scoped_token":""})").Header("Set-Cookie", "session0=sess-3")});
  srv.On("GET", "/api/v2/domains", Reply::Json(200, R"({"data":[]})"));
  const KPXStorageClient kpx = ClientOf(srv);
  ASSERT_OK(kpx.Login(kCtx, "admin", core::Secret("pw")));
  EXPECT_THAT(kpx.Login(kCtx, "admin", core::Secret("wrong")),
              tmtest::ErrorHasText("Invalid credentials"));
  EXPECT_THAT(kpx.Login(kCtx, "admin", core::Secret("pw")), tmtest::ErrorIs(kNoScopedToken));
  EXPECT_EQ(kpx.KpxToken().Reveal(), "scoped-1");
  ASSERT_OK(kpx.Domains(kCtx));
  EXPECT_EQ(srv.Requests().back().headers.Get("X-Auth-Token"), "scoped-1");
}

TEST(KPXClientTest, CallsWithoutASessionSendNothing) {
  httpfake::Server srv(Https());
  const KPXStorageClient kpx = ClientOf(srv);
  IDPParams p;
  p.name = "idp";
  // Each operation names itself around the missing session, as around any other failure.
  const std::vector<std::pair<core::Error, std::string>> calls = {
      {kpx.Domains(kCtx).error(), "failed to fetch domains"},
      {kpx.Idps(kCtx, "d1").error(), "failed to fetch IDPs"},
      {kpx.Idp(kCtx, "d1", "i1").error(), "failed to fetch IDP details"},
      {kpx.CreateIdp(kCtx, "d1", p).error(), "failed to create IDP"},
      {kpx.UpdateIdp(kCtx, "d1", "i1", p).error(), "failed to update IDP"},
  };
  for (const auto& [err, what] : calls) {
    EXPECT_THAT(err, tmtest::ErrorIs(kNotAuthenticated)) << what;
    EXPECT_EQ(err.text(), what + ": not authenticated: call Login() first");
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(KPXClientTest, IdpCallsSendExactlyTheGivenFields) {
  clusterfake::Panel panel{clusterfake::Panel::Https{}};
  const std::string d = panel.resources().AddDomain("partner");
  const KPXStorageClient kpx = ClientOf(panel);
  ASSERT_OK(kpx.Login(kCtx, "panel-admin", core::Secret("panel-password")));

  KPXIDPMappingLocal local;
  local.user = KPXIDPUser{"ZarnVeltUser-{0}", "{1}", "auto", {d}};
  local.group = KPXIDPGroup{"domain-admin", {d}};
  IDPParams create;
  create.name = "korvane-idp-1";
  create.issuer = "https://issuer.example";
  create.client_id = "cid-1";
  create.client_secret = core::Secret("csecret-1");
  create.metadata_url = "https://issuer.example/.well-known/openid-configuration";
  create.scope = "openid email profile tenants roles";
  create.mapping = {{{local}, {{"sub", {}, false}, {"email", {}, false}}}};
  create.request_timeout = 10;
  create.claims_transformation = "{sub: sub}";
  auto created = kpx.CreateIdp(kCtx, d, create);
  ASSERT_OK(created);
  EXPECT_EQ(created->name, "korvane-idp-1");
  EXPECT_EQ(created->mapping, create.mapping);

  IDPParams creds;
  creds.client_id = "cid-2";
  creds.client_secret = core::Secret("csecret-2");
  auto updated = kpx.UpdateIdp(kCtx, d, created->id, creds);
  ASSERT_OK(updated);
  EXPECT_EQ(updated->client_id, "cid-2");
  EXPECT_EQ(updated->issuer, "https://issuer.example");

  const auto writes = panel.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].method, "POST");
  EXPECT_EQ(writes[0].target, "/api/v2/domains/" + d + "/idp/");
  // VerifySSL and AllowTokenAPIAccess are false: neither key is sent.
  EXPECT_EQ(json::parse(writes[0].body), json::parse(R"({
      "name":"korvane-idp-1","issuer":"https://issuer.example","client_id":"cid-1",
      "client_secret":"csecret-1",
      "metadata_url":"https://issuer.example/.well-known/openid-configuration",
      "scope":"openid email profile tenants roles",
      "mapping":[{"local":[{"user":{"name":"ZarnVeltUser-{0}","email":"{1}","type":"auto",
                                    "domain":{"id":")" +
                                                     d + R"("}},
                            "group":{"name":"domain-admin","domain":{"id":")" +
                                                     d + R"("}}}],
                  "remote":[{"type":"sub"},{"type":"email"}]}],
      "response_type":"code","request_timeout":10,"claims_transformation":"{sub: sub}"})"));
  EXPECT_EQ(writes[1].method, "PATCH");
  EXPECT_EQ(writes[1].target, "/api/v2/domains/" + d + "/idp/" + created->id + "/");
  EXPECT_EQ(json::parse(writes[1].body),
            json::parse(R"({"client_id":"cid-2","client_secret":"csecret-2",
                            "response_type":"code"})"));

  auto list = kpx.Idps(kCtx, d);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, created->id);
  auto one = kpx.Idp(kCtx, d, created->id);
  ASSERT_OK(one);
  EXPECT_EQ(*one, *updated);
  const auto reads = panel.server().Requests();
  EXPECT_EQ(reads[reads.size() - 2].target, "/api/v2/domains/" + d + "/idp/");
  EXPECT_EQ(reads.back().target, "/api/v2/domains/" + d + "/idp/" + created->id);
}

TEST(KPXClientTest, IdentifiersStayOneSegmentOfThePath) {
  httpfake::Server srv(Https());
  srv.On("POST", "/api/v2/login", GoodLogin());
  srv.Fallback([](const server::Request&) { return Reply::Json(200, R"({"id":"x"})"); });
  const KPXStorageClient kpx = ClientOf(srv);
  ASSERT_OK(kpx.Login(kCtx, "admin", core::Secret("pw")));

  ASSERT_OK(kpx.Idp(kCtx, "d/../x", "a?b#c"));
  EXPECT_EQ(srv.Requests().back().target, "/api/v2/domains/d%2F..%2Fx/idp/a%3Fb%23c");
  ASSERT_OK(kpx.UpdateIdp(kCtx, "d 1", "..x", {}));
  EXPECT_EQ(srv.Requests().back().target, "/api/v2/domains/d%201/idp/..x/");

  srv.ClearRequests();
  EXPECT_THAT(kpx.Idp(kCtx, "d1", ".."), tmtest::ErrorHasText("failed to fetch IDP details: "));
  EXPECT_THAT(kpx.Idps(kCtx, ""), tmtest::ErrorHasText("failed to fetch IDPs: "));
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(KPXClientTest, FailedCallsNameTheirOperation) {
  httpfake::Server srv(Https());
  srv.On("POST", "/api/v2/login", GoodLogin());
  srv.Fallback([](const server::Request&) { return Reply::Status(500, "panel broke"); });
  const KPXStorageClient kpx = ClientOf(srv);
  ASSERT_OK(kpx.Login(kCtx, "admin", core::Secret("pw")));
  const std::string cause = "rest request failed: status code returned 500: panel broke";
  const std::vector<std::pair<core::Error, std::string>> cases = {
      {kpx.Domains(kCtx).error(), "failed to fetch domains: " + cause},
      {kpx.Idps(kCtx, "d1").error(), "failed to fetch IDPs: " + cause},
      {kpx.Idp(kCtx, "d1", "i1").error(), "failed to fetch IDP details: " + cause},
      {kpx.CreateIdp(kCtx, "d1", {}).error(), "failed to create IDP: " + cause},
      {kpx.UpdateIdp(kCtx, "d1", "i1", {}).error(), "failed to update IDP: " + cause},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(err.text(), want);
  // The status stays reachable through the wrapping.
  const auto* status = core::As<httperr::StatusError>(cases[0].first);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status(), 500);

  srv.Fallback([](const server::Request&) { return Reply::Json(200, R"({"data":{}})"); });
  EXPECT_THAT(kpx.Domains(kCtx), tmtest::ErrorHasText("failed to fetch domains: rest parse body "
                                                      "failed: "));
}

TEST(KPXClientTest, PanelCertificateIsVerifiedUnlessInsecureIsSet) {
  httpfake::Server srv(Https());
  srv.On("POST", "/api/v2/login", GoodLogin());
  struct Case {
    std::string name;
    TLSOptions tls;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"system roots only", {}, false},
      {"another CA",
       {.insecure = false, .ca_file = "", .extra_ca_pem = httpfake::Server(Https()).CaPem()},
       false},
      {"the panel's CA", {.insecure = false, .ca_file = "", .extra_ca_pem = srv.CaPem()}, true},
      {"insecure", {.insecure = true, .ca_file = "", .extra_ca_pem = ""}, true},
  };
  for (const Case& c : cases) {
    srv.ClearRequests();
    const core::Error err = ClientOf(srv, c.tls).Login(kCtx, "admin", core::Secret("pw"));
    if (c.accepted) {
      EXPECT_OK(err) << c.name;
      EXPECT_EQ(srv.Requests().size(), 1u) << c.name;
    } else {
      EXPECT_THAT(err, tmtest::ErrorHasText("KPX authentication failed: rest request failed: "))
          << c.name;
      EXPECT_TRUE(srv.Requests().empty()) << c.name;
    }
  }
}

using DomainsResult = core::Result<std::vector<KPXDomainResponse>>;

// Waits (bounded) for a call started with std::async; false when it has not ended.
bool Ended(std::future<DomainsResult>& pending) {
  return pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(KPXClientTest, StalledCallEndsWithItsContextOrTheTimeLimit) {
  clocking::FakeClock clock;
  // Declared before the server: should a call hang, the server's end releases it first.
  std::future<DomainsResult> pending;
  httpfake::Server srv(Https());
  srv.On("POST", "/api/v2/login", GoodLogin());
  srv.On("GET", "/api/v2/domains", Reply::Stalled());
  const KPXStorageClient kpx = ClientOf(srv, std::nullopt, &clock);
  ASSERT_OK(kpx.Login(kCtx, "admin", core::Secret("pw")));

  // The caller cancels: the call ends at once, although its time limit is far away.
  auto [ctx, cancel] = core::WithCancel(kCtx);
  pending = std::async(std::launch::async, [kpx, ctx = ctx] { return kpx.Domains(ctx); });
  ASSERT_TRUE(srv.WaitForRequests(2, std::chrono::seconds(30)));
  cancel();
  ASSERT_TRUE(Ended(pending));
  const DomainsResult cancelled = pending.get();
  EXPECT_THAT(cancelled, tmtest::ErrorIs(core::kCanceled));
  EXPECT_THAT(cancelled, tmtest::ErrorHasText("failed to fetch domains: "));

  // Nobody cancels: the call's own limit of 60 s ends it.
  pending = std::async(std::launch::async, [kpx] { return kpx.Domains(kCtx); });
  ASSERT_TRUE(srv.WaitForRequests(3, std::chrono::seconds(30)));
  clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Ended(pending));
  const DomainsResult timed_out = pending.get();
  EXPECT_THAT(timed_out, tmtest::ErrorIs(core::kDeadlineExceeded));
  EXPECT_THAT(timed_out, tmtest::ErrorHasText("failed to fetch domains: "));
}

// A loopback port whose connections are taken by the kernel and never answered.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot open a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(KPXClientTest, HandshakeIsLimitedToThirtySeconds) {
  clocking::FakeClock clock;
  std::future<DomainsResult> pending;
  SilentPort silent;
  StorageClientOptions o;
  o.port = std::to_string(silent.port());
  o.clock = &clock;
  auto kpx = NewKPXStorageClient(kApp, "127.0.0.1", o);
  ASSERT_OK(kpx);
  pending = std::async(std::launch::async, [kpx = *kpx] {
    return DomainsResult(kpx.Login(kCtx, "admin", core::Secret("pw")));
  });
  // The call's limit and the handshake's are both running.
  for (int i = 0; i < 3000 && clock.Pending() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(clock.Pending(), 2u);
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Ended(pending));
  EXPECT_THAT(pending.get(), tmtest::ErrorHasText("TLS handshake timeout"));
}

TEST(KPXClientTest, CookiesAreThoseOfTheBaseAddress) {
  httpfake::Server srv(Https());
  srv.On("POST", "/api/v2/login", GoodLogin("scoped-1", "sess-1"));
  const KPXStorageClient kpx = ClientOf(srv);
  ASSERT_OK(kpx.Login(kCtx, "admin", core::Secret("pw")));
  auto cookies = kpx.Cookies();
  ASSERT_OK(cookies);
  std::map<std::string, std::string> got;
  for (const httpc::Cookie& c : *cookies) got[c.name] = c.value;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"session0", "sess-1"}, {"sessionf", "sess-1"}, {"session", "sess-1"}}));
}

TEST(KPXClientTest, SecretsReachNoLogLineAndNoErrorText) {
  clusterfake::Panel panel{clusterfake::Panel::Https{}};
  const std::string d = panel.resources().AddDomain("partner");
  const KPXStorageClient kpx = ClientOf(panel);
  tmtest::LogCapture logs(logcore::Level::kDebug);
  const core::Context ctx = logcore::WithLogger(kCtx, logs.logger());
  std::vector<core::Error> errors;

  // A refused login, a login answered with a body that breaks off inside its token, then a
  // good login and calls that carry a client secret, also failing ones.
  errors.push_back(kpx.Login(ctx, "panel-admin", core::Secret("wrong-password-1")));
  panel.Inject("POST", "/api/v2/login", {Reply::Status(401, "no entry")});
  errors.push_back(kpx.Login(ctx, "panel-admin", core::Secret("panel-password")));
  const std::string truncated = R"({"scoped_token":"scoped-leak-token)";
  // The decoder's text quotes nothing of the input (the JSON library's message would quote the
  // token); the client must not pass the token on either.
  KPXLoginResponse scratch;
  ASSERT_THAT(DecodeAnswer(truncated, &scratch), tmtest::ErrorTextIs("JSON text ends early"));
  panel.Inject("POST", "/api/v2/login", {Reply::Status(200, truncated)});
  errors.push_back(kpx.Login(ctx, "panel-admin", core::Secret("panel-password")));
  ASSERT_OK(kpx.Login(ctx, "panel-admin", core::Secret("panel-password")));

  IDPParams p;
  p.name = "idp";
  p.issuer = "https://issuer.example";
  p.client_id = "cid";
  p.client_secret = core::Secret("client-secret-1");
  auto created = kpx.CreateIdp(ctx, d, p);
  ASSERT_OK(created);
  panel.Inject("PATCH", "/api/v2/domains/" + d + "/idp/" + created->id + "/",
               {Reply::Json(400, R"({"error":{"message":"bad request"}})")});
  errors.push_back(kpx.UpdateIdp(ctx, d, created->id, p).error());
  panel.Inject("POST", "/api/v2/domains/" + d + "/idp/", {Reply::Status(200, R"({"id":"x)")});
  errors.push_back(kpx.CreateIdp(ctx, d, p).error());
  ASSERT_OK(kpx.Domains(ctx));

  std::vector<std::string> secrets = {"wrong-password-1", "panel-password", "client-secret-1",
                                      "scoped-leak-token"};
  for (const std::string& s : panel.ScopedTokens()) secrets.push_back(s);
  for (const std::string& s : panel.Sessions()) secrets.push_back(s);
  ASSERT_FALSE(panel.ScopedTokens().empty());

  const std::string log_text = logs.Text();
  ASSERT_NE(log_text.find("HTTP request"), std::string::npos) << "the client's logging is off";
  for (const std::string& s : secrets) {
    EXPECT_EQ(log_text.find(s), std::string::npos) << s << " in the log:\n" << log_text;
    for (const core::Error& err : errors) {
      ASSERT_THAT(err, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr(s)))) << s;
    }
  }
}

// A cluster address may carry user information, which the client keeps; its password reaches
// neither the request log nor the text of a failed call.
TEST(KPXClientTest, PasswordOfTheClusterAddressStaysOutOfLogsAndErrors) {
  clusterfake::Panel panel{clusterfake::Panel::Https{}};
  StorageClientOptions o;
  o.tls.extra_ca_pem = panel.server().CaPem();
  o.port = std::to_string(panel.server().Port());
  auto kpx = NewKPXStorageClient(kApp, "https://operator:addr-s3cret@127.0.0.1", o);
  ASSERT_OK(kpx);
  tmtest::LogCapture logs(logcore::Level::kDebug);
  const core::Context ctx = logcore::WithLogger(kCtx, logs.logger());

  ASSERT_OK(kpx->Login(ctx, "panel-admin", core::Secret("panel-password")));
  auto [ended, cancel] = core::WithCancel(ctx);
  cancel();
  const core::Error failed = kpx->Domains(ended).error();
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed.text(), ::testing::HasSubstr("https://operator:xxxxx@127.0.0.1:"));
  EXPECT_EQ(failed.text().find("addr-s3cret"), std::string::npos) << failed.text();
  ASSERT_NE(logs.Text().find("operator:xxxxx@"), std::string::npos) << logs.Text();
  EXPECT_EQ(logs.Text().find("addr-s3cret"), std::string::npos) << logs.Text();
}

}  // namespace
}  // namespace kpx_client
