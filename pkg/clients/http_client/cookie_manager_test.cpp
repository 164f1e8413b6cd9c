#include <gtest/gtest.h>

#include "pkg/clients/authorized_http_client/authorized_http_client.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/clients/json_client/json_client.h"
#include "pkg/clients/rest_client/rest_client.h"
#include "pkg/clocking/clock.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace http_client {
namespace {

using httpfake::Reply;

const app_info::AppInfo kApp = *app_info::New("tethermill", "1.2.3", "45");

const CookieManager& Manager(const auto& client) {
  return dynamic_cast<const CookieManager&>(*client);
}

TEST(CookieManagerTest, JarKeepsServerCookiesAndTakesTheCallersOnes) {
  httpfake::Server srv;
  srv.On("POST", "/login", Reply::Status(204).Header("Set-Cookie", "session0=abc; Path=/"));
  srv.On("GET", "/api/status", Reply::Status(200));
  ClientPtr http = NewWithTLSConfig({.cookie_jar = true}, {}, kApp, clocking::Real());
  auto rest = rest_client::New(json_client::New(http));

  ASSERT_OK(http->Do({.method = "POST", .url = srv.Url() + "/login"}));
  const std::string base = srv.Url() + "/";
  auto got = Manager(rest).Cookies(base);  // through the REST and JSON layers
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<httpc::Cookie>{{"session0", "abc", "", "", false}}));

  ASSERT_OK(Manager(rest).SetCookies(base, {{"sessionf", "abc", "", "/", false}}));
  ASSERT_OK(rest->Do({.method = "GET", .url = srv.Url() + "/api/status"}).err);
  const std::string sent = srv.Requests().back().headers.Get("Cookie");
  EXPECT_NE(sent.find("session0=abc"), std::string::npos) << sent;
  EXPECT_NE(sent.find("sessionf=abc"), std::string::npos) << sent;
  EXPECT_EQ(srv.Requests().back().headers.Get("User-Agent"), "tethermill/1.2.3+45");

  EXPECT_THAT(Manager(http).Cookies("http://h/a\nb"),
              tmtest::ErrorHasText("failed to parse URL: "));
}

TEST(CookieManagerTest, ClientsWithoutAJarSaySo) {
  ClientPtr no_jar = NewWithTLSConfig({}, {}, kApp, clocking::Real());
  ClientPtr builder_made = NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build());
  for (const ClientPtr& c : {no_jar, builder_made}) {
    EXPECT_EQ(Manager(c).Cookies("http://h/").error(), httpc::kCookieJarNotEnabled);
    EXPECT_EQ(Manager(c).SetCookies("http://h/", {{"a", "b", "", "", false}}),
              httpc::kCookieJarNotEnabled);
  }
  // An authorized client manages no cookies; the layers over it say so in their words.
  auto json = json_client::New(authorized_http_client::New(no_jar, nullptr));
  EXPECT_EQ(Manager(json).Cookies("http://h/").error().text(),
            "underlying http client does not support cookie management");
  EXPECT_EQ(Manager(rest_client::New(json)).SetCookies("http://h/", {}).text(),
            "underlying http client does not support cookie management");
}

TEST(NewWithTLSConfigTest, TrustsTheCallersAuthorities) {
  httpfake::Server::Options https;
  https.tls = true;
  httpfake::Server srv(https);
  srv.On("GET", "/", Reply::Status(200, "secure"));
  httpc::TlsConfig tls;
  tls.extra_ca_pem = srv.CaPem();
  auto trusted =
      NewWithTLSConfig({.timeout = std::chrono::seconds(30)}, tls, kApp, clocking::Real())
          ->Do({.method = "GET", .url = srv.Url() + "/"});
  ASSERT_OK(trusted);
  EXPECT_EQ(trusted->body, "secure");
  EXPECT_FALSE(NewWithTLSConfig({}, {}, kApp, clocking::Real())
                   ->Do({.method = "GET", .url = srv.Url() + "/"})
                   .ok());
}

}  // namespace
}  // namespace http_client
