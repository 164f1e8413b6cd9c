/*
 * Tests both token stages against a fake HTTP server. CountingProvider numbers its tokens and
 * counts its calls, so each check can see which token was sent and how often the provider was
 * asked. One test covers replacement and a failing provider; the other walks a table of User-Agent
 * and Authorization combinations.
 */
#include "pkg/clients/authorized_http_client/authorized_http_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/clocking/clock.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace authorized_http_client {
namespace {

using httpfake::Reply;

// Hands out "tok-1", "tok-2", ... or fails when told to.
class CountingProvider final : public TokenProvider {
 public:
  core::Result<core::Secret> Token(const core::Context&) const override {
    // The count rises before the failure check, so `calls` counts attempts, including failed ones,
    // and token numbers go on across cases.
    const int n = ++calls;
    if (fail) return core::New("provider down");
    return core::Secret("tok-" + std::to_string(n));
  }
  // Mutable because Token is const; atomic because the test reads it after sends.
  mutable std::atomic<int> calls{0};
  bool fail = false;
};

TEST(AuthorizedHttpClientTest, ReplacesAuthorizationWithAFreshTokenPerCall) {
  httpfake::Server srv;
  srv.On("GET", "/", Reply::Status(200));
  auto provider = std::make_shared<CountingProvider>();
  http_client::ClientPtr c =
      New(http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build()), provider);

  http_client::Request req{.method = "GET", .url = srv.Url() + "/"};
  ASSERT_OK(c->Do(req));
  // The same request now brings a stale credential, which the second call must replace.
  req.header.Set("Authorization", "Bearer stale");
  ASSERT_OK(c->Do(req));

  auto sent = srv.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.Values("Authorization"), std::vector<std::string>{"Bearer tok-1"});
  // Never two credentials: the caller's is replaced.
  EXPECT_EQ(sent[1].headers.Values("Authorization"), std::vector<std::string>{"Bearer tok-2"});
  EXPECT_EQ(provider->calls, 2);
  // The caller's request is left unchanged, because Do sends a copy.
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer stale");

  provider->fail = true;
  auto failed = c->Do(req);
  EXPECT_EQ(failed.error().text(), "failed to get auth token: provider down");
  // Still two requests: when the provider fails, nothing is sent.
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST(AuthorizedRoundTripperTest, KeepsACallersAuthorizationAndSetsTheUserAgent) {
  httpfake::Server srv;
  srv.On("GET", "/", Reply::Status(200));
  auto provider = std::make_shared<CountingProvider>();
  httpc::Sender transport = httpc::AsSender(httpc::Transport::Create());
  // Each row gives the stage's user agent, the caller's Authorization, what the server should see
  // and how many provider calls to expect. The provider is shared, so the fourth row gets tok-2:
  // only the first row asked before it.
  struct Case {
    std::string user_agent, authorization, want_authorization, want_agent;
    int want_calls;
  } cases[] = {
      {"", "", "Bearer tok-1", "", 1},
      {"", "Bearer own", "Bearer own", "", 0},
      {"tm/1", "Bearer own", "Bearer own", "tm/1", 0},
      {"tm/1", "", "Bearer tok-2", "tm/1", 1},
  };
  for (const auto& tc : cases) {
    srv.ClearRequests();
    // Taking the count before each row makes want_calls a per-row number.
    const int before = provider->calls;
    httpc::Sender send = AuthorizedRoundTripper(transport, provider, tc.user_agent);
    httpc::Request req = httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/");
    // The caller's own User-Agent must survive when the stage's agent is empty.
    req.header.Set("User-Agent", "caller/1");
    if (!tc.authorization.empty()) req.header.Set("Authorization", tc.authorization);
    auto r = send(req);
    ASSERT_OK(r);
    (void)(*r)->body->Close();  // the reply is not read
    auto sent = srv.Requests().at(0);
    EXPECT_EQ(sent.headers.Values("Authorization"),
              std::vector<std::string>{tc.want_authorization});
    EXPECT_EQ(sent.headers.Get("User-Agent"), tc.want_agent.empty() ? "caller/1" : tc.want_agent);
    EXPECT_EQ(provider->calls - before, tc.want_calls);
  }
  provider->fail = true;
  // A request without Authorization forces a provider call, which now fails.
  auto failed = AuthorizedRoundTripper(transport, provider, "")(
      httpc::NewRequest(core::Context::Background(), "GET", srv.Url() + "/"));
  EXPECT_THAT(failed, tmtest::ErrorHasText("failed to get token for authorized roundtrip: "));
}

}  // namespace
}  // namespace authorized_http_client
