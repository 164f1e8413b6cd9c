#include "pkg/http/httpc/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpc/client.h"
#include "pkg/http/httpc/send_once.h"
#include "pkg/http/server/listener.h"
#include "pkg/strx/strx.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/result_matchers.h"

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
  EXPECT_THAT((*r)->body->Read(buf, sizeof buf),
              tmtest::ErrorHasText("read on closed response body"));

  auto after = Fetch(t, NewRequest(bg, "GET", URL(*srv, "/after")));
  ASSERT_OK(after);
  EXPECT_EQ(*after, "ok:/after");
}

// The client side's open connections to `port` (ESTABLISHED, remote port `port`): the in-process
// server's own ends have it as their local port.
size_t OpenConnectionsTo(int port) {
  size_t n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// After a burst of concurrent requests (fresh connections among them, as a task's start and
// completion are sent) only a few connections stay open: the idle pool is capped, and each of its
// drivers keeps one connection.
TEST(TransportTest, ABurstLeavesFewConnectionsOpen) {
  auto srv = Serving([](const server::Request& r) { return Reply::Status(200, "ok:" + r.target); });
  auto t = Transport::Create();
  auto bg = core::Context::Background();
  constexpr int kThreads = 24;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        core::Context ctx = k % 2 == 0 ? WithSendOnce(bg) : bg;
        auto body = Fetch(t, NewRequest(ctx, "GET", URL(*srv, "/" + std::to_string(i))));
        if (!body.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(OpenConnectionsTo(srv->Port()), 8u);
  // The pool still serves.
  EXPECT_THAT(Fetch(t, NewRequest(bg, "GET", URL(*srv, "/after"))),
              tmtest::IsOkAndHolds("ok:/after"));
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
  ASSERT_THAT(refused,
              tmtest::ErrorTextIs(::testing::StartsWith("failed to send GET \"" + url + "\": ")));

  auto srv = Serving([](const server::Request&) { return Reply::Dropped(); });
  auto dropped = t->RoundTrip(NewRequest(bg, "GET", URL(*srv)));
  EXPECT_THAT(dropped, tmtest::ErrorHasText("failed to send GET"));

  // Header injection is refused before anything is sent.
  Request bad = NewRequest(bg, "GET", URL(*srv));
  bad.header.Set("X-Evil", "a\r\nInjected: yes");
  auto injected = t->RoundTrip(bad);
  ASSERT_THAT(injected, tmtest::ErrorHasText("invalid header field \"X-Evil\""));
  Request bad_name = NewRequest(bg, "GET", URL(*srv));
  bad_name.header.Set("X-Evil\r\nInjected", "yes");
  auto named = t->RoundTrip(bad_name);
  ASSERT_THAT(named, tmtest::ErrorTextIs("failed to send GET \"" + URL(*srv) +
                                         R"(": invalid header field "X-Evil\r\nInjected")"));
  EXPECT_EQ(srv->Requests().size(), 1u);

  auto unsupported = t->RoundTrip(NewRequest(bg, "GET", "ftp://127.0.0.1/"));
  EXPECT_THAT(unsupported, tmtest::ErrorHasText("Protocol \"ftp\" not supported"));
}

// The address names the request in every error, without the password of its user information.
TEST(TransportTest, ErrorsShowTheAddressWithoutItsPassword) {
  auto srv = Serving([](const server::Request& r) {
    if (r.path == "/bad-location")
      return Reply::Status(302).Header("Location", "http://u:pw@bad host/");
    return Reply::Status(302).Header("Location", "/loop");
  });
  const std::string host = srv->Url().substr(std::string("http://").size());
  std::string gone_host;
  {
    httpfake::Server gone;
    gone_host = gone.Url().substr(std::string("http://").size());
  }
  struct Case {
    std::string url;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"http://admin:s3cret-pw@" + gone_host + "/x",
       "failed to send GET \"http://admin:xxxxx@" + gone_host + "/x\": "},
      {"http://admin:s3cret-pw@" + host + "/loop",
       "failed to send GET \"http://admin:xxxxx@" + host + "/loop\": stopped after 10 redirects"},
      {"http://admin:s3cret-pw@" + host + "/bad-location",
       "failed to send GET \"http://admin:xxxxx@" + host +
           "/bad-location\": failed to parse Location header \"http://u:xxxxx@bad host/\""},
  };
  auto t = Transport::Create();
  for (const Case& c : cases) {
    auto r = t->RoundTrip(NewRequest(core::Context::Background(), "GET", c.url));
    ASSERT_THAT(r, tmtest::ErrorTextIs(::testing::StartsWith(c.want_prefix))) << c.url;
    EXPECT_EQ(r.error().text().find("s3cret-pw"), std::string::npos) << r.error().text();
  }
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
    ASSERT_THAT(err, tmtest::ErrorIs(core::kCanceled)) << path;
    EXPECT_LT(ended_at - cancelled_at, 100ms) << path;
  }

  auto [done, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto r = t->RoundTrip(NewRequest(done, "GET", URL(*srv, "/fast")));
  ASSERT_THAT(r, tmtest::ErrorIs(core::kCanceled));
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
  ASSERT_THAT(r, tmtest::ErrorIs(core::kDeadlineExceeded));
}

// Every header a credential can travel in; a redirect to another origin carries none of them.
void SetCredentials(Request& req) {
  req.header.Set("Authorization", "Bearer secret");
  req.header.Set("Cookie", "session=secret");
  req.header.Set("X-Auth-Token", "secret");
  req.header.Set("X-Trace", "kept");
}

TEST(TransportTest, RedirectsKeepCredentialsWithinTheirOrigin) {
  // Both servers are on 127.0.0.1: only the port tells the origins apart.
  auto other = Serving([](const server::Request&) { return Reply::Status(200, "other"); });
  auto srv = Serving([&](const server::Request& r) {
    if (r.path == "/landing") return Reply::Status(200, "here");
    int status = std::stoi(r.path.substr(r.path.rfind('/') + 1));
    std::string to = r.path.rfind("/away/", 0) == 0 ? URL(*other, "/landing") : "/landing";
    return Reply::Status(status, "moved").Header("Location", to);
  });
  auto t = Transport::Create();
  auto bg = core::Context::Background();

  struct Case {
    std::string path;
    std::string method;
    std::string want_method;
    bool want_body;
    bool cross_origin;
  };
  const Case cases[] = {
      {"/here/301", "POST", "GET", false, false}, {"/here/302", "PUT", "GET", false, false},
      {"/here/303", "GET", "GET", false, false},  {"/here/307", "POST", "POST", true, false},
      {"/away/302", "POST", "GET", false, true},  {"/away/307", "DELETE", "DELETE", false, true},
  };
  for (const auto& c : cases) {
    srv->ClearRequests();
    other->ClearRequests();
    Request req = NewRequest(bg, c.method, URL(*srv, c.path), c.method == "DELETE" ? "" : "data");
    SetCredentials(req);
    int status = 0;
    auto body = Fetch(t, req, &status);
    ASSERT_OK(body) << c.path;
    EXPECT_EQ(status, 200) << c.path;
    EXPECT_EQ(*body, c.cross_origin ? "other" : "here") << c.path;
    auto& landed = c.cross_origin ? *other : *srv;
    ASSERT_EQ(landed.Requests(c.want_method, "/landing").size(), 1u) << c.path;
    const httpfake::Recorded got = landed.Requests().back();
    EXPECT_EQ(got.method, c.want_method) << c.path;
    EXPECT_EQ(got.body, c.want_body ? "data" : "") << c.path;
    EXPECT_EQ(got.headers.Get("X-Trace"), "kept") << c.path;
    for (const char* h : {"Authorization", "Cookie", "X-Auth-Token"}) {
      EXPECT_EQ(got.headers.Has(h), !c.cross_origin) << c.path << " " << h;
    }
  }
}

// A body sent with a redirected request: a password, a client secret.
constexpr char kSecretBody[] = "password=hunter2";

TEST(TransportTest, RedirectsNeverCarryBodiesOrCredentialsToAnotherOrigin) {
  // The other origins: another port, another host name for the same listener, and plain
  // http after https.
  auto other = Serving([](const server::Request&) { return Reply::Status(200, "other"); });
  httpfake::Server::Options tls_options;
  tls_options.tls = true;
  auto secure = std::make_unique<httpfake::Server>(tls_options);
  auto plain = Serving([](const server::Request&) { return Reply::Status(200, "landed"); });
  auto redirecting = [](httpfake::Server& s, std::function<std::string()> target) {
    s.Fallback([target](const server::Request& r) {
      if (r.path == "/landing") return Reply::Status(200, "landed");
      if (r.path == "/login") return Reply::Status(200).Header("Set-Cookie", "session=s1; Path=/");
      int status = std::stoi(r.path.substr(r.path.rfind('/') + 1));
      return Reply::Status(status, "moved").Header("Location", target());
    });
  };
  redirecting(*plain, [&] { return ""; });
  auto srv = Serving([](const server::Request&) { return Reply(); });
  std::string to_other, to_host, to_plain;
  redirecting(*srv, [&] { return to_other; });
  auto by_name = Serving([](const server::Request&) { return Reply(); });
  redirecting(*by_name, [&] { return to_host; });
  redirecting(*secure, [&] { return to_plain; });
  to_other = URL(*other, "/landing");
  to_host = "http://localhost:" + std::to_string(by_name->Port()) + "/landing";
  to_plain = URL(*plain, "/landing");

  struct Target {
    std::string name;
    httpfake::Server* origin;
    httpfake::Server* landed;  // where the followed request arrives
    bool refused_always;       // any redirect fails (https to http)
  };
  const Target targets[] = {
      {"other port", srv.get(), other.get(), false},
      {"other host", by_name.get(), by_name.get(), false},
      {"https to http", secure.get(), plain.get(), true},
  };
  TransportOptions o;
  o.cookie_jar = true;
  o.tls.extra_ca_pem = secure->CaPem();
  auto bg = core::Context::Background();
  for (const auto& target : targets) {
    for (int code : {301, 302, 303, 307, 308}) {
      const std::string name = target.name + " " + std::to_string(code);
      auto t = Transport::Create(o);
      // A session cookie of the first origin sits in the jar.
      ASSERT_OK(Fetch(t, NewRequest(bg, "GET", URL(*target.origin, "/login")))) << name;
      target.origin->ClearRequests();
      target.landed->ClearRequests();
      Request req =
          NewRequest(bg, "POST", URL(*target.origin, "/r/" + std::to_string(code)), kSecretBody);
      SetCredentials(req);
      int status = 0;
      auto body = Fetch(t, req, &status);
      const bool refused = target.refused_always || code == 307 || code == 308;
      if (refused) {
        ASSERT_THAT(
            body, tmtest::ErrorHasText(target.refused_always ? "refusing redirect from https to"
                                                             : "refusing to send the request body "
                                                               "again to another origin"));
      } else {
        ASSERT_OK(body) << name;
        EXPECT_EQ(status, 200) << name;
      }
      // Whatever reached the other origin carries nothing of the first request's secrets.
      for (const auto& got : target.landed->Requests()) {
        if (got.path != "/landing") continue;
        EXPECT_EQ(got.method, "GET") << name;
        EXPECT_EQ(got.body, "") << name;
        for (const char* h : {"Authorization", "Cookie", "X-Auth-Token"}) {
          EXPECT_FALSE(got.headers.Has(h)) << name << " " << h;
        }
      }
      EXPECT_EQ(target.landed->Requests("GET", "/landing").size(), refused ? 0u : 1u) << name;
    }
  }
}

TEST(TransportTest, RedirectLimits) {
  auto srv = Serving([](const server::Request& r) {
    if (r.path == "/stream") return Reply::Status(307).Header("Location", "/loop");
    return Reply::Status(302, "again").Header("Location", "/loop");
  });
  auto bg = core::Context::Background();

  auto looping = Transport::Create()->RoundTrip(NewRequest(bg, "GET", URL(*srv, "/loop")));
  ASSERT_THAT(looping, tmtest::ErrorTextIs("failed to send GET \"" + URL(*srv, "/loop") +
                                           "\": stopped after 10 redirects"));
  EXPECT_EQ(srv->Requests().size(), 11u);

  // Not following hands the redirect itself to the caller.
  TransportOptions none;
  none.max_redirects = 0;
  int status = 0;
  auto body = Fetch(Transport::Create(none), NewRequest(bg, "GET", URL(*srv, "/loop")), &status);
  ASSERT_OK(body);
  EXPECT_EQ(status, 302);
  EXPECT_EQ(*body, "again");

  // A streamed body cannot be sent twice: the 307 is the answer.
  srv->ClearRequests();
  auto streamed = Fetch(
      Transport::Create(),
      NewStreamingRequest(bg, "POST", URL(*srv, "/stream"), MakeBytesBody("once"), -1), &status);
  ASSERT_OK(streamed);
  EXPECT_EQ(status, 307);
  EXPECT_EQ(srv->Requests().size(), 1u);
}

TEST(TransportTest, CookieJarKeepsWhatServersSet) {
  auto srv = Serving([](const server::Request& r) {
    if (r.path == "/login") return Reply::Status(200).Header("Set-Cookie", "session=s1; Path=/");
    return Reply::Status(200, r.headers.Get("Cookie"));
  });
  auto bg = core::Context::Background();
  for (bool jar : {true, false}) {
    TransportOptions o;
    o.cookie_jar = jar;
    auto t = Transport::Create(o);
    ASSERT_OK(Fetch(t, NewRequest(bg, "GET", URL(*srv, "/login"))));
    auto sent = Fetch(t, NewRequest(bg, "GET", URL(*srv, "/me")));
    ASSERT_OK(sent);
    EXPECT_EQ(*sent, jar ? "session=s1" : "") << jar;
    // Another transport has a jar of its own.
    if (jar) {
      EXPECT_EQ(*Fetch(Transport::Create(o), NewRequest(bg, "GET", URL(*srv, "/me"))), "");
    }
  }
}

// Sets environment variables for the life of a test and restores their absence after it.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(vars) {
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST(TransportTest, ProxyFromEnvironmentWhenAsked) {
  auto proxy =
      Serving([](const server::Request& r) { return Reply::Status(200, "via:" + r.target); });
  auto direct = Serving([](const server::Request&) { return Reply::Status(200, "direct"); });
  auto bg = core::Context::Background();
  TransportOptions o;
  o.proxy_from_environment = true;

  {
    ScopedEnv env({{"HTTP_PROXY", proxy->Url()}, {"NO_PROXY", "exempt.test"}});
    auto t = Transport::Create(o);
    auto via = Fetch(t, NewRequest(bg, "GET", "http://upstream.test/x?q=1"));
    ASSERT_OK(via);
    EXPECT_EQ(*via, "via:http://upstream.test/x?q=1");
    // Loopback is never proxied.
    EXPECT_EQ(*Fetch(t, NewRequest(bg, "GET", URL(*direct))), "direct");
    // NO_PROXY is honoured: the exempt host is dialled directly, and does not resolve.
    EXPECT_THAT(Fetch(t, NewRequest(bg, "GET", "http://exempt.test/")),
                tmtest::ErrorHasText("Could not resolve host: exempt.test"));
    EXPECT_EQ(proxy->Requests().size(), 1u);
  }
  {
    // Entries as libcurl reads them: blanks around them, "*." and "." for sub-domains, "*"
    // alone for every host.
    struct Case {
      std::string no_proxy;
      std::string host;
      bool proxied;
    };
    const Case cases[] = {
        {"*.corp.test", "a.corp.test", false}, {"*.corp.test", "corp.test", false},
        {"*.corp.test", "xcorp.test", true},   {" other.test , .corp.test ", "b.corp.test", false},
        {"corp.test", "c.corp.test", false},   {"localhost,*", "upstream.test", false},
        {"other.test", "upstream.test", true},
    };
    for (const auto& c : cases) {
      ScopedEnv env({{"HTTP_PROXY", proxy->Url()}, {"NO_PROXY", c.no_proxy}});
      proxy->ClearRequests();
      // An exempt host is dialled directly, and does not resolve.
      auto got = Fetch(Transport::Create(o), NewRequest(bg, "GET", "http://" + c.host + "/"));
      EXPECT_EQ(got.ok(), c.proxied) << c.no_proxy << " " << c.host;
      EXPECT_EQ(proxy->Requests().size(), c.proxied ? 1u : 0u) << c.no_proxy << " " << c.host;
    }
  }
  {
    // The lower-case spelling works too.
    ScopedEnv env({{"http_proxy", proxy->Url()}});
    auto via = Fetch(Transport::Create(o), NewRequest(bg, "GET", "http://upstream.test/y"));
    ASSERT_OK(via);
    EXPECT_EQ(*via, "via:http://upstream.test/y");
  }
}

TEST(TransportTest, HandshakeAndResponseHeaderTimeouts) {
  // A peer that takes the connection and never answers the TLS hello.
  auto silent = server::ListenTcp("127.0.0.1:0");
  ASSERT_OK(silent);
  auto stalled = Serving([](const server::Request& r) {
    if (r.path == "/slow-body") return Reply::Status(200, "abc").With(Fault::kStallBody);
    return Reply::Stalled();
  });

  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(silent->port()) + "/", "TLS handshake timeout"},
      {URL(*stalled, "/get"), "timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    clocking::FakeClock clock;
    TransportOptions o;
    o.clock = &clock;
    o.tls_handshake_timeout = 10s;
    o.response_header_timeout = 30s;
    auto t = Transport::Create(o);
    core::Result<ResponsePtr> r = core::New("not run");
    std::thread call(
        [&] { r = t->RoundTrip(NewRequest(core::Context::Background(), "GET", c.url)); });
    clock.BlockUntil(1);
    clock.Advance(9s);
    clock.Advance(30s);
    call.join();
    ASSERT_THAT(r, tmtest::ErrorTextIs("failed to send GET " + strx::Quote(c.url) + ": " + c.want))
        << c.url;
  }

  // Once the header is there, the limit is gone: a slow body is not cut by it.
  clocking::FakeClock clock;
  TransportOptions o;
  o.clock = &clock;
  o.response_header_timeout = 30s;
  auto r = Transport::Create(o)->RoundTrip(
      NewRequest(core::Context::Background(), "GET", URL(*stalled, "/slow-body")));
  ASSERT_OK(r);
  EXPECT_EQ(clock.Pending(), 0u);
  (void)(*r)->body->Close();
}

TEST(TransportTest, CallersTlsConfiguration) {
  httpfake::Server::Options tls_opts;
  tls_opts.tls = true;
  httpfake::Server srv(tls_opts);
  srv.Fallback([](const server::Request&) { return Reply::Status(200, "secure"); });
  auto bg = core::Context::Background();

  int checks = 0;
  auto tls = [](bool insecure, std::string extra_ca, PeerCheck check) {
    TlsConfig c;
    c.insecure = insecure;
    c.extra_ca_pem = std::move(extra_ca);
    c.peer_check = std::move(check);
    return c;
  };
  PeerCheck passes = [&](const core::Context&, x509_store_ctx_st*) {
    ++checks;
    return core::Error();
  };
  PeerCheck refuses = [](const core::Context&, x509_store_ctx_st*) {
    return core::New("refused by the check");
  };
  struct Case {
    std::string name;
    TlsConfig tls;
    std::string want;  // "secure" (the body), or a text the error contains
  };
  const Case cases[] = {
      {"unknown CA", tls(false, "", nullptr), "SSL certificate problem"},
      {"extra CA", tls(false, srv.CaPem(), nullptr), "secure"},
      {"insecure", tls(true, "", nullptr), "secure"},
      {"peer check passes", tls(false, srv.CaPem(), passes), "secure"},
      {"peer check refuses", tls(false, srv.CaPem(), refuses), ": refused by the check"},
      {"no check when insecure", tls(true, "", refuses), "secure"},
      {"bad extra CA", tls(false, "not a certificate", nullptr),
       "failed to load extra certificate authorities"},
  };
  for (const auto& c : cases) {
    TransportOptions o;
    o.tls = c.tls;
    auto body = Fetch(Transport::Create(o), NewRequest(bg, "GET", srv.Url() + "/"));
    if (c.want == "secure") {
      ASSERT_OK(body) << c.name;
      EXPECT_EQ(*body, "secure");
    } else {
      ASSERT_THAT(body, tmtest::ErrorHasText(c.want));
    }
  }
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace httpc
