/*
 * Tests PanelTransport against a fake HTTP server. They check how Classify reads statuses, and how
 * the cookie store collects and sends cookies across a refused login, an accepted login and two
 * later calls. They also check that a login whose body cannot be encoded never reaches the server.
 * Each test builds its own transport on a real-clock client, so no cookies carry over from one
 * test to the next.
 */
#include "pkg/kpx/kpx_client/panel_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/kpx/kpx_client/login_body.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace kpx_client {
namespace {

using httpfake::Reply;

// The cases cover both 2xx edges (200 and 299) and the statuses just outside them (199, 302); 401
// is the only status read as a refused session.
TEST(PanelTransportTest, StatusesReadAsAcceptedSessionRefusedOrRefused) {
  const std::vector<std::pair<int, Verdict>> cases = {
      {200, Verdict::kAccepted}, {201, Verdict::kAccepted},       {204, Verdict::kAccepted},
      {299, Verdict::kAccepted}, {401, Verdict::kSessionRefused}, {302, Verdict::kRefused},
      {400, Verdict::kRefused},  {403, Verdict::kRefused},        {500, Verdict::kRefused},
      {199, Verdict::kRefused},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(Classify(status), want) << status;
}

// The store collects the cookies of every answer, a refusal's too, and sends them with every
// later call, the login included; a call that brings its own Cookie header keeps it.
TEST(PanelTransportTest, CookiesOfEveryAnswerGoWithTheLaterCalls) {
  httpfake::Server srv;
  // The login route gives its two replies in order: 403 with a "lang" cookie first, then 200 with
  // the session cookie. The test's two logins rely on that order.
  srv.On("POST", "/api/v2/login",
         {Reply::Status(403, "denied").Header("Set-Cookie", "lang=de; Path=/"),
          Reply::Json(200, "{}").Header("Set-Cookie", "session0=s1; Path=/; HttpOnly")});
  // Every GET of "/x" answers with "lang" and Max-Age=0, which deletes "lang" from the store.
  srv.On("GET", "/x", Reply::Json(200, "{}").Header("Set-Cookie", "lang=; Max-Age=0"));
  const PanelTransport panel(httpc::ClientBuilder(clocking::Real()).Build());
  const core::Context ctx = core::Context::Background();
  const std::string login = srv.Url() + "/api/v2/login";

  // Only this login sends a project, which is why reqs[0]'s body holds "project" while the second
  // login's domain and project stay absent.
  auto refused = panel.Login(ctx, login, {"admin", core::Secret("pw"), std::nullopt, "p"});
  ASSERT_OK(refused);
  EXPECT_EQ((*refused)->status, 403);
  // A 403 is still an answer, so Login succeeds. The session stays empty because that answer set
  // only "lang".
  EXPECT_TRUE(panel.Session().empty());
  ASSERT_OK(panel.Login(ctx, login, {"admin", core::Secret("pw"), std::nullopt, std::nullopt}));
  EXPECT_EQ(panel.Session().Reveal(), "s1");

  ASSERT_OK(panel.Send(httpc::NewRequest(ctx, "GET", srv.Url() + "/x")));
  httpc::Request own = httpc::NewRequest(ctx, "GET", srv.Url() + "/x");
  own.header.Set("Cookie", "session0=mine");
  // The Cookie header this call brings is sent as it is, without the stored cookies being added to
  // it.
  ASSERT_OK(panel.Send(own));

  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"username":"admin","password":"pw","project":"p"})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  // The first call finds the store empty, so it carries an empty Cookie header.
  EXPECT_EQ(reqs[0].headers.Get("Cookie"), "");
  EXPECT_EQ(reqs[1].headers.Get("Cookie"), "lang=de");
  // Stored cookies go out in the order they arrived: "lang" from the refusal, then "session0" from
  // the accepted login.
  EXPECT_EQ(reqs[2].headers.Get("Cookie"), "lang=de; session0=s1");
  // The answer to the third call removed "lang".
  EXPECT_EQ(reqs[3].headers.Get("Cookie"), "session0=mine");
  // After the last call the store still holds the session; the call's own Cookie header did not
  // overwrite it.
  EXPECT_EQ(panel.cookies().HeaderValue(), "session0=s1");
  for (const auto& r : reqs) {
    // Both fixed headers go with every call: the two logins, the plain send and the send that
    // brings its own Cookie.
    EXPECT_EQ(r.headers.Get("X-Requested-With"), "XMLHttpRequest") << r.method << r.path;
    EXPECT_EQ(r.headers.Get("X-Session-Id"), "0") << r.method << r.path;
  }
}

TEST(PanelTransportTest, ALoginBodyThatCannotBeWrittenIsNotSent) {
  httpfake::Server srv;
  const PanelTransport panel(httpc::ClientBuilder(clocking::Real()).Build());
  // A username with a byte the body encoding refuses makes Login fail with kLoginBodyInvalid.
  EXPECT_THAT(panel.Login(core::Context::Background(), srv.Url() + "/api/v2/login",
                          {"adm\xff", core::Secret("pw"), std::nullopt, std::nullopt}),
              tmtest::ErrorIs(kLoginBodyInvalid));
  // The server saw no request, because the encoding fails before anything is sent.
  EXPECT_TRUE(srv.Requests().empty());
}

}  // namespace
}  // namespace kpx_client
