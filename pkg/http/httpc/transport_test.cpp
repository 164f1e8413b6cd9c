#include "pkg/http/httpc/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpc/client.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace httpc {
namespace {

using httpfake::Fault;
using httpfake::Reply;
using namespace std::chrono_literals;

// A fake server that answers every request with `respond`.
std::unique_ptr<httpfake::Server> Serving(std::function<Reply(const server::Request&)> respond) {
  auto srv = std::make_unique<httpfake::Server>();
  srv->Fallback(std::move(respond));
  return srv;
}

std::string URL(const httpfake::Server& srv, const std::string& path = "/") {
  return srv.Url() + path;
}

core::Result<std::string> Fetch(const std::shared_ptr<Transport>& t, const Request& req,
                                int* status = nullptr) {
  auto r = t->RoundTrip(req);
  if (!r.ok()) return r.error();
  if (status) *status = (*r)->status;
  auto body = ReadAll(*(*r)->body);
  (void)(*r)->body->Close();
  return body;
}

TEST(TransportTest, SendsExactlyTheRequestItIsGiven) {
  auto srv = Serving([](const server::Request& r) {
    return Reply::Status(r.method == "POST" ? 201 : 200, "echo:" + r.body)
        .Header("Content-Type", "text/plain")
        .Header("X-Multi", "a")
        .Header("x-multi", "b");
  });
  auto t = Transport::Create();
  auto bg = core::Context::Background();

  struct Case {
    std::string method;
    std::string body;
    bool streamed;
  };
  const Case cases[] = {
      {"GET", "", false},
      {"POST", "{\"a\":1}", false},
      {"PUT", std::string(100000, 'x'), false},
      {"PATCH", "chunked body", true},
      {"DELETE", "", false},
  };
  for (const auto& c : cases) {
    Request req = c.streamed ? NewStreamingRequest(bg, c.method, URL(*srv, "/p?q=1"),
                                                   MakeBytesBody(c.body), -1)
                             : NewRequest(bg, c.method, URL(*srv, "/p?q=1"), c.body);
    req.header.Set("x-custom", "v1");
    req.header.Set("X-Empty", "");
    auto r = t->RoundTrip(req);
    ASSERT_OK(r) << c.method << ": " << r.error().text();
    EXPECT_EQ((*r)->status, c.method == "POST" ? 201 : 200);
    EXPECT_EQ((*r)->header.Get("content-type"), "text/plain");
    EXPECT_EQ((*r)->header.Values("X-MULTI"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*r)->content_length, static_cast<int64_t>(5 + c.body.size()));
    auto body = ReadAll(*(*r)->body);
    ASSERT_OK(body);
    EXPECT_EQ(*body, "echo:" + c.body) << c.method;
    (void)(*r)->body->Close();

    const httpfake::Recorded got = srv->Requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/p?q=1");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Get("X-Custom"), "v1");
    EXPECT_TRUE(got.headers.Has("X-Empty"));
    // The library adds nothing of its own choosing.
    EXPECT_FALSE(got.headers.Has("Content-Type")) << c.method;
    EXPECT_FALSE(got.headers.Has("Accept"));
    EXPECT_FALSE(got.headers.Has("Expect"));
    if (c.streamed) {
      EXPECT_EQ(got.headers.Get("Transfer-Encoding"), "chunked");
    }
  }
  // Sequential requests of one transport share one connection.
  EXPECT_EQ(srv->Connections(), 1u);
}

TEST(TransportTest, StreamsLargeBodiesBothWays) {
  const std::string big(5 << 20, 'z');
  auto srv = Serving([&](const server::Request& r) {
    return Reply::Status(200, r.body.size() == big.size() ? big : "short");
  });
  auto t = Transport::Create();
  auto body = Fetch(t, NewRequest(core::Context::Background(), "POST", URL(*srv), big));
  ASSERT_OK(body);
  EXPECT_EQ(body->size(), big.size());
  EXPECT_EQ(*body, big);
}

// Calls run on their callers' threads: concurrent calls of one transport each get their own
// connection, and a body closed half-read leaves the transport usable.
TEST(TransportTest, ConcurrentCallsAndEarlyCloseShareTheTransport) {
  const std::string big(4 << 20, 'b');
  auto srv = Serving([&](const server::Request& r) {
    return Reply::Status(200, r.target == "/big" ? big : "ok:" + r.target);
  });
  auto t = Transport::Create();
  auto bg = core::Context::Background();

  constexpr int kThreads = 6;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        const std::string path = "/t" + std::to_string(i) + "-" + std::to_string(k);
        auto body = Fetch(t, NewRequest(bg, "GET", URL(*srv, path)));
        if (!body.ok() || *body != "ok:" + path) {
          failures[i] = body.ok() ? *body : body.error().text();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_LE(srv->Connections(), static_cast<size_t>(kThreads));

  auto r = t->RoundTrip(NewRequest(bg, "GET", URL(*srv, "/big")));
  ASSERT_OK(r);
  char buf[1000];
  auto n = (*r)->body->Read(buf, sizeof buf);
  ASSERT_OK(n);
  EXPECT_GT(*n, 0u);
  (void)(*r)->body->Close();
  EXPECT_FALSE((*r)->body->Read(buf, sizeof buf).ok());

  auto after = Fetch(t, NewRequest(bg, "GET", URL(*srv, "/after")));
  ASSERT_OK(after);
  EXPECT_EQ(*after, "ok:/after");
}

TEST(TransportTest, ResponseWithoutLengthEndsAtClose) {
  auto srv = Serving([](const server::Request&) {
    return Reply::Status(200, "until close").With(Fault::kNoContentLength);
  });
  auto t = Transport::Create();
  auto r = t->RoundTrip(NewRequest(core::Context::Background(), "GET", URL(*srv)));
  ASSERT_OK(r);
  EXPECT_EQ((*r)->content_length, -1);
  EXPECT_EQ(*ReadAll(*(*r)->body), "until close");
}

TEST(TransportTest, FailuresBecomeErrorsWithContext) {
  auto t = Transport::Create();
  auto bg = core::Context::Background();

  // Nothing listens on a port that was just released.
  std::string url;
  {
    httpfake::Server gone;
    url = URL(gone, "/x");
  }
  auto refused = t->RoundTrip(NewRequest(bg, "GET", url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().rfind("failed to send GET \"" + url + "\": ", 0), 0u)
      << refused.error().text();

  auto srv = Serving([](const server::Request&) { return Reply::Dropped(); });
  auto dropped = t->RoundTrip(NewRequest(bg, "GET", URL(*srv)));
  EXPECT_FALSE(dropped.ok());

  // Header injection is refused before anything is sent.
  Request bad = NewRequest(bg, "GET", URL(*srv));
  bad.header.Set("X-Evil", "a\r\nInjected: yes");
  auto injected = t->RoundTrip(bad);
  ASSERT_FALSE(injected.ok());
  EXPECT_NE(injected.error().text().find("invalid header field \"X-Evil\""), std::string::npos);
  Request bad_name = NewRequest(bg, "GET", URL(*srv));
  bad_name.header.Set("X-Evil\r\nInjected", "yes");
  auto named = t->RoundTrip(bad_name);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().text(), "failed to send GET \"" + URL(*srv) +
                                      R"(": invalid header field "X-Evil\r\nInjected")");
  EXPECT_EQ(srv->Requests().size(), 1u);

  auto unsupported = t->RoundTrip(NewRequest(bg, "GET", "ftp://127.0.0.1/"));
  EXPECT_FALSE(unsupported.ok());
}

TEST(TransportTest, CancelledContextEndsTransferPromptly) {
  auto srv = Serving([](const server::Request& r) {
    return Reply::Status(200, std::string(100, 'x'))
        .With(r.target == "/head" ? Fault::kStall : Fault::kStallBody);
  });
  auto t = Transport::Create();

  size_t sent = 0;
  for (const char* path : {"/head", "/body"}) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::chrono::steady_clock::time_point cancelled_at;
    ++sent;
    std::thread canceller([&, cancel = cancel] {
      ASSERT_TRUE(srv->WaitForRequests(sent, 5s));
      std::this_thread::sleep_for(20ms);
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    });
    core::Error err;
    auto r = t->RoundTrip(NewRequest(ctx, "GET", URL(*srv, path)));
    if (r.ok()) {
      auto body = ReadAll(*(*r)->body);
      err = body.error();
    } else {
      err = r.error();
    }
    auto ended_at = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_TRUE(err) << path;
    EXPECT_TRUE(core::Is(err, core::kCanceled)) << err.text();
    EXPECT_LT(ended_at - cancelled_at, 100ms) << path;
  }

  auto [done, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = t->RoundTrip(NewRequest(done, "GET", URL(*srv, "/fast")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::kCanceled));
}

TEST(TransportTest, EnvironmentProxyIsIgnored) {
  auto srv = Serving([](const server::Request&) { return Reply(); });
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto t = Transport::Create();
  int status = 0;
  auto body = Fetch(t, NewRequest(core::Context::Background(), "GET", URL(*srv)), &status);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_OK(body);
  EXPECT_EQ(status, 200);
}

TEST(ClientTest, OverallLimitCoversTheWholeCall) {
  auto srv = Serving([](const server::Request&) { return Reply::Stalled(); });
  // The limit is measured on the builder's clock.
  clocking::FakeClock clock;
  Client c = ClientBuilder(&clock).WithTimeout(1h).Build();
  core::Result<ResponsePtr> r = core::New("not run");
  std::thread call([&] { r = c.Do(NewRequest(core::Context::Background(), "GET", URL(*srv))); });
  ASSERT_TRUE(srv->WaitForRequests(1, 5s));
  clock.BlockUntil(1);
  clock.Advance(1h);
  call.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::kDeadlineExceeded)) << r.error().text();
}

}  // namespace
}  // namespace httpc
