// Every client that sends a secret in a request body (both token clients, both panel logins,
// the JSON and the form client), against servers that misbehave with it: one that redirects
// the request elsewhere (any redirect code; to another port, another host, or from https to
// plain http), where nothing of the request's secrets may arrive; and one that echoes the
// request in its error answer, whose secrets may reach no log line and no error text.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/internal/webcp/login.h"
#include "pkg/app_info/app_info.h"
#include "pkg/clients/html_form_client/html_form_client.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/clients/json_client/json_client.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/mwlogf/mwlogf.h"
#include "pkg/korvane/backup_account_server/backup_account_server.h"
#include "pkg/kpx/kpx_client/storage_client.h"
#include "pkg/logcore/context.h"
#include "pkg/token/token_request.h"
#include "pkg/urlx/query.h"
#include "pkg/urlx/url.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"

namespace webcp {
namespace {

using httpfake::Reply;

constexpr char kSecret[] = "s3cr3t-Value-42";
const core::Context kBg = core::Context::Background();

// Where a client is pointed: its server's base address (scheme, host, port) and the CA that
// server's certificate comes from.
struct Base {
  std::string scheme;
  std::string host;
  int port;
  std::string ca_pem;
  std::string Url() const { return scheme + "://" + host + ":" + std::to_string(port); }
};

// With every logging switch on: headers and bodies of requests and answers.
httpc::Client HttpcClient(const Base& b) {
  httpc::TlsConfig tls;
  tls.extra_ca_pem = b.ca_pem;
  mwlogf::Options log;
  log.level = mwlogf::LoggingLevel(logcore::Level::kInfo);
  log.need_request_body = [](const httpc::Request&) { return true; };
  log.need_response_body = [](const httpc::Response&) { return true; };
  log.need_request_headers = [](const httpc::Request&) { return true; };
  log.need_response_headers = [](const httpc::Response&) { return true; };
  return httpc::ClientBuilder(clocking::Real())
      .WithTLSConfig(tls)
      .WithCookieJar(true)
      .WithMiddlewares({mwlogf::New(log)})
      .Build();
}

http_client::ClientPtr PlainClient(const Base& b) {
  return http_client::NewFromHTTPClient(HttpcClient(b));
}

struct Sender {
  std::string name;
  // The call's error, or none.
  std::function<core::Error(const core::Context&, const Base&)> send;
};

template <class T>
core::Error ErrorOf(const core::Result<T>& r) {
  return r.ok() ? core::Error() : r.error();
}

// The JSON and form clients return answers of every status: their callers make the error
// text of a failed answer from its body, as here.
template <class Resp>
core::Error AnswerError(const core::Result<Resp>& r, std::string body) {
  if (!r.ok()) return r.error();
  if (r->status < 400) return {};
  return core::New("status " + std::to_string(r->status) + ": " + body);
}

std::vector<Sender> Senders() {
  return {
      {"client credentials token",
       [](const core::Context& ctx, const Base& b) {
         return ErrorOf(token::RequestToken(ctx, HttpcClient(b), *urlx::Parse(b.Url()),
                                            {"client-1", core::Secret(kSecret), ""}));
       }},
      {"account server client credentials",
       [](const core::Context& ctx, const Base& b) {
         auto as = backup_account_server::NewHTTPClient(b.Url(), PlainClient(b));
         return ErrorOf(as->GetToken(
             ctx, backup_account_server::ClientCredentials("client-1", core::Secret(kSecret))));
       }},
      {"account server device code",
       [](const core::Context& ctx, const Base& b) {
         auto as = backup_account_server::NewHTTPClient(b.Url(), PlainClient(b));
         return ErrorOf(as->GetToken(
             ctx, backup_account_server::DeviceCodeCredentials("client-1", core::Secret(kSecret))));
       }},
      {"panel login",
       [](const core::Context& ctx, const Base& b) {
         const kpx_client::PanelTransport panel(HttpcClient(b));
         panel.cookies().Set("session0", kSecret);
         return ErrorOf(login(ctx, panel, b.Url() + "/api/v2/login",
                              {"admin", core::Secret(kSecret), std::nullopt, std::nullopt}));
       }},
      {"panel identity-provider login",
       [](const core::Context& ctx, const Base& b) -> core::Error {
         kpx_client::StorageClientOptions o;
         o.tls.extra_ca_pem = b.ca_pem;
         o.port = std::to_string(b.port);
         auto kpx = kpx_client::NewKPXStorageClient(*app_info::New("tethermill", "1.2.3", "45"),
                                                    b.scheme + "://" + b.host, o);
         if (!kpx.ok()) return kpx.error();
         if (core::Error err = kpx->SetCookies({{"session0", kSecret, "", "", false}})) return err;
         return kpx->Login(ctx, "admin", core::Secret(kSecret));
       }},
      {"JSON client",
       [](const core::Context& ctx, const Base& b) {
         auto body = std::make_shared<const nlohmann::ordered_json>(
             nlohmann::ordered_json{{"user", "admin"}, {"password", kSecret}});
         httpc::Header h;
         h.Set("X-Auth-Token", kSecret);
         auto r = json_client::New(PlainClient(b))->Do({ctx, "POST", b.Url() + "/json", h, body});
         return AnswerError(r, r.ok() ? r->body.bytes : "");
       }},
      {"form client",
       [](const core::Context& ctx, const Base& b) {
         urlx::Values v;
         v.Set("client_secret", kSecret);
         httpc::Header h;
         h.Set("Authorization", std::string("Bearer ") + kSecret);
         auto r = html_form_client::New(PlainClient(b))->Do({ctx, "POST", b.Url() + "/form", h, v});
         return AnswerError(r, r.ok() ? r->body : "");
       }},
  };
}

// A server that redirects every request but those to "/landing" to `target()`.
void Redirecting(httpfake::Server& s, int code, std::function<std::string()> target) {
  s.Fallback([code, target](const server::Request& r) {
    if (r.path == "/landing") return Reply::Status(200, "{}");
    return Reply::Status(code, "moved").Header("Location", target());
  });
}

TEST(ClientsRedirectTest, NoSecretFollowsARedirectToAnotherOrigin) {
  httpfake::Server::Options tls;
  tls.tls = true;
  for (const Sender& sender : Senders()) {
    for (int code : {301, 302, 303, 307, 308}) {
      httpfake::Server plain_origin, secure_origin(tls), elsewhere;
      Redirecting(elsewhere, code, [] { return "/landing"; });
      const std::string landing_elsewhere = elsewhere.Url() + "/landing";
      const std::string landing_by_ip = plain_origin.Url() + "/landing";

      struct Case {
        std::string name;
        httpfake::Server* origin;
        Base base;
        std::string target;
        httpfake::Server* landed;
      };
      const Case cases[] = {
          {"other port",
           &plain_origin,
           {"http", "127.0.0.1", plain_origin.Port(), ""},
           landing_elsewhere,
           &elsewhere},
          // The same listener by another name: only the host tells the origins apart.
          {"other host",
           &plain_origin,
           {"http", "localhost", plain_origin.Port(), ""},
           landing_by_ip,
           &plain_origin},
          {"https to http",
           &secure_origin,
           {"https", "127.0.0.1", secure_origin.Port(), secure_origin.CaPem()},
           landing_elsewhere,
           &elsewhere},
      };
      for (const Case& c : cases) {
        const std::string name = sender.name + ", " + c.name + ", " + std::to_string(code);
        Redirecting(*c.origin, code, [t = c.target] { return t; });
        c.origin->ClearRequests();
        c.landed->ClearRequests();
        (void)sender.send(kBg, c.base);  // only what was sent matters here
        ASSERT_FALSE(c.origin->Requests().empty()) << name;
        for (const httpfake::Recorded& got : c.landed->Requests()) {
          if (got.path != "/landing") continue;
          EXPECT_EQ(got.body, "") << name;
          EXPECT_EQ(got.body.find(kSecret), std::string::npos) << name;
          for (const char* h : {"Authorization", "Cookie", "X-Auth-Token"}) {
            EXPECT_FALSE(got.headers.Has(h)) << name << ": " << h;
          }
          for (const auto& [k, v] : got.headers.fields()) {
            EXPECT_EQ(v.find(kSecret), std::string::npos) << name << ": " << k;
          }
        }
      }
    }
  }
}

// Everything the request carried, sent back as the answer's body: its headers, its body as
// it came and decoded, and a JSON error in the identity provider's and the panel's forms
// whose description quotes it.
Reply Echo(int status, const server::Request& r) {
  std::string all = r.body;
  for (const auto& [k, v] : r.headers.fields()) all += "\n" + k + ": " + v;
  if (auto plain = urlx::QueryUnescape(r.body); plain.ok()) all += "\n" + *plain;
  nlohmann::json j = {
      {"error", "invalid_client"}, {"error_description", all}, {"message", all}, {"echo", all}};
  return Reply::Json(status, j.dump());
}

TEST(ClientsRedirectTest, EchoedSecretsReachNoLogAndNoError) {
  for (const Sender& sender : Senders()) {
    for (int status : {400, 401, 500}) {
      const std::string name = sender.name + ", " + std::to_string(status);
      httpfake::Server srv;
      srv.Fallback([status](const server::Request& r) { return Echo(status, r); });
      tmtest::LogCapture logs(logcore::Level::kDebug);
      auto ctx = logcore::WithLogger(kBg, logs.logger());
      core::Error err = sender.send(ctx, {"http", "127.0.0.1", srv.Port(), ""});
      ASSERT_FALSE(srv.Requests().empty()) << name;
      // The server did receive the secret, and echoed it.
      ASSERT_NE(srv.Requests().back().body.find("s3cr3t"), std::string::npos) << name;
      ASSERT_TRUE(err) << name;
      logs.logger().Error("call failed", {logcore::Err(err)});
      const std::string text = logs.Text();
      EXPECT_EQ(text.find(kSecret), std::string::npos) << name << ":\n" << text;
      EXPECT_EQ(err.text().find(kSecret), std::string::npos) << name << ": " << err.text();
    }
  }
}

TEST(ClientsRedirectTest, AddressPasswordsReachNoLogAndNoError) {
  httpfake::Server srv;
  srv.Fallback([](const server::Request& r) { return Echo(500, r); });
  tmtest::LogCapture logs(logcore::Level::kDebug);
  auto ctx = logcore::WithLogger(kBg, logs.logger());
  const Base b{"http", std::string("user:") + kSecret + "@127.0.0.1", srv.Port(), ""};
  for (const Sender& sender : Senders()) {
    core::Error err = sender.send(ctx, b);
    ASSERT_TRUE(err) << sender.name;
    logs.logger().Error("call failed", {logcore::Err(err)});
    EXPECT_EQ(err.text().find(kSecret), std::string::npos) << sender.name << ": " << err.text();
  }
  EXPECT_EQ(logs.Text().find(kSecret), std::string::npos) << logs.Text();
}

}  // namespace
}  // namespace webcp
