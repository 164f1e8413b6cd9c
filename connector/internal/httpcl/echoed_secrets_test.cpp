// A peer's words are not trusted with secrets: every client of the daemon is driven once
// against a peer that quotes secrets the process holds (a password, a client secret, a token of
// another call), raw, JSON-escaped and percent-encoded: in the status text, the headers and the
// body of an error, and in the Location of a redirect (another origin, or no address at all);
// the OpenID client also against a discovery document that names them in its key set's address.
// No log record, error text or answer may hold any form of them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/internal/idp-manager/kpx_cluster.h"
#include "connector/internal/logx/json_encoder.h"
#include "connector/internal/openstack/sdi/block_storage_service.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/compute_service.h"
#include "connector/internal/openstack/sdi/image_service.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/links.h"
#include "connector/internal/webcp/token_getter.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "connector/service/client/zarn_velt_service.h"
#include "pkg/app_info/app_info.h"
#include "pkg/clients/accountsrv/api.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/clients/prometheus/api.h"
#include "pkg/clients/taskmanager/tmc/client.h"
#include "pkg/clocking/clock.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/core/held_secrets.h"
#include "pkg/idp_token/jwks_loader.h"
#include "pkg/korvane/agent_manager/agent_manager.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/korvane/token_provider/token_issuer/token_issuer.h"
#include "pkg/korvane/token_provider/token_provider.h"
#include "pkg/logcore/context.h"
#include "pkg/token/token_request.h"
#include "pkg/urlx/url.h"
#include "pkg/uuidx/uuid.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/keystone.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"

namespace httpcl {
namespace {

// Held while the test runs; each at least core::kMinHeldMasked long, with characters that
// the escaped forms change.
const char* const kEchoedPassword = "pass/word&Held 42";
const char* const kEchoedClientSecret = "client-secret<held>=7";
const char* const kEchoedToken = "tok.en+of/another~call_9";

// Every form of every echoed secret, space-separated.
std::string AllForms() {
  std::string out;
  for (const char* s : {kEchoedPassword, kEchoedClientSecret, kEchoedToken}) {
    for (const std::string& f : core::EchoForms(s)) out += f + " ";
  }
  return out;
}

// The answer: 400 with the forms in the reason phrase, in headers and in a JSON body whose
// fields are those the clients read their peers' messages from.
httpfake::Reply EchoingError() {
  return httpfake::Reply::Raw([](int fd) {
    const std::string forms = AllForms();
    const std::string body = R"({"error":"invalid_request","error_description":")" + forms +
                             R"(","message":")" + forms + R"(","detail":")" + forms + R"("})";
    const std::string head =
        "HTTP/1.1 400 " + forms + "\r\n" + "Content-Type: application/json; echo=\"" + forms +
        "\"\r\n" + "X-Echo: " + forms + "\r\n" + "WWW-Authenticate: Bearer error=\"" + forms +
        "\"\r\n" + "X-Request-ID: " + forms + "\r\n" +
        "Content-Length: " + std::to_string(body.size()) + "\r\n" + "Connection: close\r\n\r\n";
    httpfake::WriteAll(fd, head + body);
  });
}

// A redirect whose status text and Location quote the forms, after `target` (another origin
// than the client's, or a text that is no address).
httpfake::Reply EchoingRedirect(std::string target) {
  return httpfake::Reply::Raw([target](int fd) {
    const std::string forms = AllForms();
    const std::string head = "HTTP/1.1 302 " + forms + "\r\nLocation: " + target + forms +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    httpfake::WriteAll(fd, head);
  });
}

// Every text a log record holds as its reader gets it: each record is read as the JSON line the
// daemon writes, and its keys and string values are taken decoded, at any depth. Searching the
// line as written would miss a form with a backslash, which the line writes doubled.
void AddDecodedTexts(const nlohmann::json& v, std::string& out) {
  if (v.is_string()) {
    out += v.get<std::string>() + "\n";
  } else if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      out += key + "\n";
      AddDecodedTexts(member, out);
    }
  } else if (v.is_array()) {
    for (const auto& member : v) AddDecodedTexts(member, out);
  }
}

std::string DecodedLogTexts(const tmtest::LogCapture& logs) {
  std::string out;
  for (const logcore::Record& r : logs.Records()) {
    const std::string line = logx::EncodeJSON(r);
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded()) {
      ADD_FAILURE() << "a log line that is not JSON: " << line;
      out += line;
      continue;
    }
    AddDecodedTexts(record, out);
  }
  return out;
}

// The answers of the echoing peer to every request that its case does not script.
struct Shape {
  const char* name;
  std::function<httpfake::Reply()> reply;
};
const Shape kShapes[] = {
    {"error", [] { return EchoingError(); }},
    {"redirect to another origin", [] { return EchoingRedirect("http://127.0.0.1:1/echo?"); }},
    {"redirect to no address", [] { return EchoingRedirect("http://%zz/"); }},
};

// What a call gives: its error (none when it succeeded) and its answer in words.
struct Outcome {
  core::Error err;
  std::string answer;
};

template <class T>
Outcome Of(const core::Result<T>& r) {
  if (!r.ok()) return {r.error(), {}};
  return {{}, "answered"};
}

struct Peer {
  explicit Peer(bool tls) : server(httpfake::Server::Options{.tls = tls}) {}
  httpfake::Server server;
  std::string url;
  urlx::URL dc;
  httpc::Client http;
  core::Context ctx;
};

struct Case {
  const char* client;
  std::function<Outcome(Peer&)> call;
  bool tls = false;  // the peer speaks HTTPS (the client takes no other)
  // Routes answered otherwise than with the echoing error (a discovery that leads on).
  std::function<void(Peer&)> script = nullptr;
};

// A call of one OpenStack service at the echoing peer, with a token of the identity service
// (a fake of its own) whose catalog sends the service there.
template <class F>
Outcome AtOpenStackService(Peer& p, const char* type, const char* path, F call) {
  httpfake::Server ks_server;
  clusterfake::Keystone keystone(ks_server);
  keystone.AddService(type, type, path);
  keystone.SetServiceBase(type, p.url);
  clusterfake::Keystone::User user;
  sdi::Credentials creds;
  creds.username = user.name;
  creds.password = core::Secret(user.password);
  creds.domain_id = user.domain_id;
  creds.scope.project_id = "p-admin";
  auto auth = urlx::Parse(keystone.AuthURL());
  if (!auth.ok()) return {auth.error(), {}};
  auto c = sdi::Authenticate(p.ctx, *auth, p.http, creds, {});
  if (!c.ok()) return {core::Wrap(c.error(), "the identity service's fake refused"), "login"};
  Outcome out = call(c->client);
  c->close();
  return out;
}

TEST(EchoedSecrets, NoClientLetsAPeerQuoteAHeldSecret) {
  const core::Secret password(kEchoedPassword);
  const core::Secret client_secret(kEchoedClientSecret);
  const core::Secret other_token(kEchoedToken);

  const std::vector<Case> cases = {
      {"cloud token endpoint",
       [&](Peer& p) {
         return Of(token::RequestToken(p.ctx, p.http, p.dc,
                                       token::TokenRequest{"agent-1", client_secret, ""}));
       }},
      {"token issuer",
       [&](Peer& p) {
         token_issuer::Issuer issuer(
             std::make_shared<const backup_account_server::ClientCredentials>("c-1", client_secret),
             backup_account_server::NewHTTPClient(p.url, http_client::NewFromHTTPClient(p.http)));
         return Of(issuer.Token(p.ctx));
       }},
      {"account server user",
       [&](Peer& p) {
         auto as =
             backup_account_server::NewHTTPClient(p.url, http_client::NewFromHTTPClient(p.http));
         return Of(as->GetUser(p.ctx, uuidx::UUID::NewV4()));
       }},
      {"account server tenants",
       [&](Peer& p) {
         return Of(accountsrv::NewAPI(p.http, accountsrv::PlatformURL(p.dc))
                       .Tenants()
                       .Tenant("t-1")
                       .Get(p.ctx, false));
       }},
      {"task manager",
       [&](Peer& p) {
         auto v2 = tmc::NewRootLink(p.dc, p.http)->Get().v2->Get();
         return Of(v2.consumers->Post(p.ctx, {.queues = {"q"}, .qos = 1}));
       }},
      {"management service",
       [&](Peer& p) {
         auto zvms = client::NewAuthorized(p.url, http_client::NewFromHTTPClient(p.http),
                                           token_provider::NewConstTokenProvider(other_token));
         return Outcome{zvms->UnRegisterCluster(p.ctx, uuidx::UUID::NewV4()), {}};
       }},
      {"agent manager",
       [&](Peer& p) {
         auto am = agent_manager::NewHTTPClient(p.url, http_client::NewFromHTTPClient(p.http));
         return Of(am->ListAgents(p.ctx, {}));
       }},
      {"keystone",
       [&](Peer& p) {
         sdi::Credentials creds;
         creds.username = "admin";
         creds.password = password;
         creds.domain_id = "d-default";
         creds.scope.domain_id = "d-default";
         auto auth = urlx::Parse(p.url + "/v3");
         if (!auth.ok()) return Outcome{auth.error(), {}};
         auto c = sdi::Authenticate(p.ctx, *auth, p.http, creds, {});
         if (c.ok()) c->close();
         return Of(c);
       }},
      {"nova",
       [&](Peer& p) {
         return AtOpenStackService(p, "compute", "/compute/v2.1", [&](const sdi::Client& c) {
           return Of(c.ComputeService("2.70", {}).Servers().Get(p.ctx, "s-1"));
         });
       }},
      {"neutron",
       [&](Peer& p) {
         return AtOpenStackService(p, "network", "/network", [&](const sdi::Client& c) {
           return Of(c.NetworkService("", {}).Networks().Get(p.ctx, "n-1"));
         });
       }},
      {"cinder",
       [&](Peer& p) {
         return AtOpenStackService(p, "volumev3", "/volume/v3/p-admin", [&](const sdi::Client& c) {
           return Of(c.BlockStorageService("3.45", {}).Volumes().List(p.ctx, {}));
         });
       }},
      {"glance",
       [&](Peer& p) {
         return AtOpenStackService(p, "image", "/image", [&](const sdi::Client& c) {
           return Of(c.ImageService("", {}).Images().Get(p.ctx, "i-1"));
         });
       }},
      {"panel",
       [&](Peer& p) {
         // The refused logins are tried again after back-offs: on a clock that runs through
         // them.
         clocking::FakeClock clock;
         token::Getter sessions =
             webcp::NewTokenGetter(p.http, p.dc, "panel-admin", password, &clock);
         httpc::Client authorized = zvchttp::NewClientBuilder(zvchttp::TestingSwitches{},
                                                              "tethermill-test", clocking::Real())
                                        .WithNoRepeat()
                                        .WithAuthMiddleware(webcp::NewAuth(sessions))
                                        .Build();
         Outcome out;
         tmtest::AdvanceUntilDone(
             clock, [&] { out = Of(webcp::NewAPI(p.dc, authorized).Clusters().Get(p.ctx)); });
         return out;
       }},
      {"panel's identity providers",
       [&](Peer& p) {
         kpx_client::StorageClientOptions o;
         o.tls.extra_ca_pem = p.server.CaPem();
         o.port = std::to_string(p.server.Port());
         return Of(idpmanager::NewKPXCluster(p.ctx, p.url, "panel-admin", password,
                                             *app_info::New("tethermill", "1.0.0", "1"), o));
       },
       true},
      {"prometheus",
       [&](Peer& p) { return Of(prometheus::NewAPI(p.dc, p.http).Query("up").Get(p.ctx)); }},
      {"openid discovery",
       [&](Peer& p) { return Of(idp_token::NewStdJwksLoader(p.http, p.url)->GetJwks(p.ctx)); }},
      {"openid discovery naming the secrets as its key set",
       [&](Peer& p) { return Of(idp_token::NewStdJwksLoader(p.http, p.url)->GetJwks(p.ctx)); },
       true,
       [](Peer& p) {
         const nlohmann::json doc = {{"jwks_uri", p.url + "/keys?" + AllForms()}};
         p.server.On("GET", "/.well-known/openid-configuration",
                     httpfake::Reply::Json(200, doc.dump()));
       }},
      {"openid discovery naming the secrets as an address of another kind",
       [&](Peer& p) { return Of(idp_token::NewStdJwksLoader(p.http, p.url)->GetJwks(p.ctx)); },
       false,
       [](Peer& p) {
         const nlohmann::json doc = {{"jwks_uri", "http://" + AllForms()}};
         p.server.On("GET", "/.well-known/openid-configuration",
                     httpfake::Reply::Json(200, doc.dump()));
       }},
      {"openid key set",
       [&](Peer& p) { return Of(idp_token::NewStdJwksLoader(p.http, p.url)->GetJwks(p.ctx)); },
       true,
       [](Peer& p) {
         p.server.On("GET", "/.well-known/openid-configuration",
                     httpfake::Reply::Json(200, R"({"jwks_uri":")" + p.url + R"(/keys"})"));
       }},
  };

  for (const Case& c : cases)
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(c.client) + ", answered with " + shape.name);
      tmtest::LogCapture logs;
      Peer p(c.tls);
      p.server.Fallback([&shape](const server::Request&) { return shape.reply(); });
      p.url = p.server.Url();
      if (c.script) c.script(p);
      auto dc = urlx::Parse(p.url);
      ASSERT_TRUE(dc.ok());
      p.dc = *dc;
      // The daemon's HTTP client with every logging switch on, without retries.
      p.http = zvchttp::NewClientBuilder(zvchttp::TestingSwitches{.insecure_tls = c.tls,
                                                                  .log_request_body = true,
                                                                  .log_request_headers = true,
                                                                  .log_response_body = true,
                                                                  .log_response_headers = true},
                                         "tethermill-test", clocking::Real())
                   .WithNoRepeat()
                   .Build();
      p.ctx = logcore::WithLogger(core::Context::Background(), logs.logger());

      const Outcome out = c.call(p);
      EXPECT_TRUE(out.err) << "the echoing peer was taken as an answer";
      // As the daemon logs a failure: the text and its detailed form.
      logs.logger().Error("call failed", {logcore::Err(out.err)});
      EXPECT_FALSE(p.server.Requests().empty()) << c.client;
      const std::string seen = DecodedLogTexts(logs) + out.err.text() + "\n" + out.answer;
      for (const char* s : {kEchoedPassword, kEchoedClientSecret, kEchoedToken}) {
        for (const std::string& f : core::EchoForms(s)) {
          EXPECT_EQ(seen.find(f), std::string::npos) << "lets through " << f << " in:\n" << seen;
        }
      }
    }
}

}  // namespace
}  // namespace httpcl
