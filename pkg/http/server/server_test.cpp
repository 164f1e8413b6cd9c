#include "pkg/http/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/core/signal.h"
#include "pkg/http/server/router.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/httpfake/raw_client.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using httpfake::RawClient;

// A server serving on its own thread until the test stops it.
class Running {
 public:
  explicit Running(Handler handler, Options options = {}, std::string address = "127.0.0.1:0",
                   core::Context parent = core::Context::Background()) {
    auto listener = ListenTcp(address);
    if (!listener.ok()) throw std::runtime_error(listener.error().text());
    Start(std::move(*listener), std::move(handler), options, parent);
  }
  Running(Listener listener, Handler handler, Options options = {}) {
    Start(std::move(listener), std::move(handler), options, core::Context::Background());
  }
  ~Running() { (void)Stop(); }  // tests that care about the result call Stop() themselves

  Server& server() { return *server_; }
  // A client of the listener: a Unix socket's (its address is the socket's path) or TCP.
  RawClient Connect() {
    auto c = server_->address().rfind('/', 0) == 0 ? RawClient::ConnectUnix(server_->address())
                                                   : RawClient::ConnectTcp(server_->port());
    if (!c.ok()) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }
  // Returns once the server has handled everything its clients sent before: it serves every
  // connection on one I/O thread, in turn, so a request on a fresh connection is answered only
  // after that. A fake clock moved afterwards finds the deadlines those bytes set, and a
  // time-out that fell due while it moved has been applied.
  void CatchUp() {
    RawClient other = Connect();
    ASSERT_TRUE(other.SendRequest("GET", "/"));
    ASSERT_OK(other.ReadResponse());
  }
  void BeginStop() { cancel_(); }
  bool WaitServed(std::chrono::milliseconds timeout) { return served_.WaitFor(timeout); }
  core::Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void Start(Listener listener, Handler handler, Options options, const core::Context& parent) {
    server_ = std::make_unique<Server>(std::move(listener), std::move(handler), options);
    auto wc = core::WithCancel(parent);
    cancel_ = wc.cancel;
    thread_ = std::thread([this, ctx = wc.ctx] {
      err_ = server_->Serve(ctx);
      served_.Fire();
    });
  }

  std::unique_ptr<Server> server_;
  core::CancelFunc cancel_;
  core::Error err_;
  core::Signal served_;
  std::thread thread_;
};

// Waits until a timer of `clock` is due within `horizon` (the server has set a deadline that
// near); false when none is after `limit` of real time.
bool AwaitDeadlineWithin(clocking::FakeClock& clock, clocking::Duration horizon,
                         std::chrono::milliseconds limit) {
  core::Signal found;
  std::thread waiter([&] {
    clock.BlockUntilDueWithin(horizon);
    found.Fire();
  });
  const bool ok = found.WaitFor(limit);
  // A timer of its own that is due at once lets the waiter go.
  std::unique_ptr<clocking::Timer> release;
  if (!ok) release = clock.AfterFunc(std::chrono::nanoseconds(1), [] {});
  waiter.join();
  return ok;
}

Response Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(Server, PassesTheRequestAndWritesTheResponse) {
  std::vector<Request> seen;
  std::mutex mu;
  Running run([&](Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    Response r = Text(201, "created " + req.body);
    r.headers.Add("X-Multi", "a");
    r.headers.Add("X-Multi", "b");
    r.headers.Set("Content-Length", "999");  // the server frames the body itself
    return r;
  });
  RawClient c = run.Connect();
  ASSERT_TRUE(
      c.SendRequest("PUT", "/a%20b/c?x=1&y=%41", "payload", "X-Token: t1\r\nx-token: t2\r\n"));
  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "created payload");
  EXPECT_EQ(res->headers.Get("content-length"), "15");
  EXPECT_EQ(res->headers.Values("x-multi"), (std::vector<std::string>{"a", "b"}));

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  const Request& req = seen[0];
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.target, "/a%20b/c?x=1&y=%41");
  EXPECT_EQ(req.path, "/a b/c");
  EXPECT_EQ(req.query, "x=1&y=%41");
  EXPECT_EQ(req.headers.Values("X-TOKEN"), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(req.headers.Get("host"), "localhost");
  EXPECT_EQ(req.body, "payload");
  EXPECT_EQ(req.remote_address.rfind("127.0.0.1:", 0), 0u) << req.remote_address;
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  std::atomic<int> n{0};
  Running run([&](Request& req) { return Text(200, req.path + "#" + std::to_string(++n)); });
  RawClient c = run.Connect();
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (std::string want : {"/one#1", "/two#2"}) {
    auto res = c.ReadResponse();
    ASSERT_OK(res);
    EXPECT_EQ(res->body, want);
  }
  ASSERT_TRUE(c.SendRequest("GET", "/three", "", "Connection: close\r\n"));
  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "/three#3");
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));
}

TEST(Server, AnswersFaultsOfTheHandlerAndKeepsServing) {
  Running run([](Request& req) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/bad-status") return Text(42, "");
    if (req.path == "/head") return Text(200, "0123456789");
    if (req.path == "/no-content") return Text(204, "ignored");
    Response r = Text(200, "ok");
    r.headers.Set("X-Injected", "a\r\nSet-Cookie: evil=1");
    return r;
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string content_length;
  };
  const std::vector<Case> cases = {
      {"GET", "/throw", 500, "Internal Server Error\n", "22"},
      {"GET", "/bad-status", 500, "Internal Server Error\n", "22"},
      {"GET", "/no-content", 204, "", ""},
      {"GET", "/inject", 200, "ok", "2"},
      {"GET", "/bad%zz", 400, "400 Bad Request\n", "16"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    RawClient c = run.Connect();
    ASSERT_TRUE(c.SendRequest(tc.method, tc.target));
    auto res = c.ReadResponse(2s);
    ASSERT_OK(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
    EXPECT_EQ(res->headers.Get("Content-Length"), tc.content_length);
    EXPECT_FALSE(res->headers.Has("Set-Cookie"));
  }
  // No body follows the head of a HEAD answer, though Content-Length tells its size.
  RawClient c = run.Connect();
  ASSERT_TRUE(c.SendRequest("HEAD", "/head"));
  auto head = c.ReadResponse(2s, RawClient::Body::kNone);
  ASSERT_OK(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), "10");
  ASSERT_TRUE(c.SendRequest("GET", "/head"));
  auto get = c.ReadResponse(2s);
  ASSERT_OK(get);
  EXPECT_EQ(get->body, "0123456789") << "nothing of a body may have followed the HEAD answer";
}

TEST(Server, EnforcesTheSizeLimits) {
  Options opts;
  opts.body_limit = 16;
  auto metrics = std::make_shared<Metrics>("test");
  opts.metrics = metrics;
  Running run([](Request& req) { return Text(200, std::to_string(req.body.size())); }, opts);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string sixteen(16, 'x');
  const std::vector<Case> cases = {
      {"at the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + sixteen, 200},
      {"over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + sixteen + "y",
       413},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + sixteen +
           "\r\n4\r\nmore\r\n0\r\n\r\n",
       413},
      {"headers over 1 MiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n", 431},
      {"chunked within",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n0\r\n\r\n",
       200},
      // The trailer of a chunked body is header fields too.
      {"chunked trailer over the header limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n0\r\nX-Big: " +
           std::string(100 * 1024, 't') + "\r\n\r\n",
       431},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c = run.Connect();
    ASSERT_TRUE(c.Send(tc.request));
    if (tc.status == 200) {
      auto res = c.ReadResponse();
      ASSERT_OK(res);
      EXPECT_EQ(res->status, tc.status);
      continue;
    }
    // Refused and closed; the body repeats the status line.
    auto all = c.ReadUntilClose();
    ASSERT_OK(all);
    const std::string status_line = all->substr(0, all->find("\r\n"));
    EXPECT_EQ(status_line.rfind("HTTP/1.1 " + std::to_string(tc.status) + " ", 0), 0u) << *all;
    const std::size_t head_end = all->find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << *all;
    EXPECT_EQ(all->substr(head_end + 4), status_line.substr(9) + "\n");
  }
  EXPECT_EQ(metrics->refused_requests(Metrics::Refusal::kBodyTooLarge), 2u);
  EXPECT_EQ(metrics->refused_requests(Metrics::Refusal::kHeadersTooLarge), 2u);

  opts.body_limit = 0;
  Running unlimited([](Request& req) { return Text(200, std::to_string(req.body.size())); }, opts);
  RawClient c = unlimited.Connect();
  ASSERT_TRUE(c.SendRequest("POST", "/", std::string(3 << 20, 'z')));
  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, std::to_string(3 << 20));
}

// A body whose end the server cannot find for sure is never read, so it cannot pass for a
// further request ("smuggling"): the request is refused and the connection closed.
TEST(Server, RefusesTransferEncodingsItCannotFrame) {
  std::mutex mu;
  std::vector<std::string> served;
  Running run([&](Request& req) {
    std::lock_guard lock(mu);
    served.push_back(req.path);
    return Text(200, req.body);
  });
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_body = "4\r\nsome\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // after the request line and Host
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"a coding without chunked", "Transfer-Encoding: gzip\r\n", smuggled, 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", chunked_body, 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_body, 400},
      {"an empty coding list", "Transfer-Encoding: ,\r\n", smuggled, 400},
      {"besides Content-Length", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n", "hello", 400},
      {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_body, 501},
      {"codings over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunked_body, 501},
      {"chunked alone, in any case", "Transfer-Encoding:  Chunked \r\n", chunked_body, 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c = run.Connect();
    ASSERT_TRUE(c.Send("POST /first HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n" + tc.body));
    auto res = c.ReadResponse();
    ASSERT_OK(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(res->body, "some");
    } else {
      EXPECT_TRUE(c.WaitClosed(2s));
    }
  }
  // A chunked request of HTTP/1.0, which has no chunked coding.
  RawClient old = run.Connect();
  ASSERT_TRUE(old.Send("POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body +
                       smuggled));
  auto res = old.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(old.WaitClosed(2s));

  std::lock_guard lock(mu);
  EXPECT_EQ(served, std::vector<std::string>{"/first"}) << "only the well-framed request is served";
}

TEST(Server, CapsOpenConnectionsAndLogsEachBurstOnce) {
  tmtest::LogCapture logs;
  auto metrics = std::make_shared<Metrics>("health");
  Options opts;
  opts.max_connections = 3;
  opts.metrics = metrics;
  core::Signal release;
  std::atomic<int> entered{0};
  Router router;
  router.Handle("GET", "/readiness", [](Request&) { return Text(200, ""); });
  router.Handle("GET", "/busy", [&](Request&) {
    ++entered;
    (void)release.WaitFor(10s);
    return Text(200, "");
  });
  Running run(router.ToHandler(), opts, "127.0.0.1:0",
              logcore::WithLogger(core::Context::Background(), logs.logger()));

  auto ready = [](RawClient& c, bool last) {
    ASSERT_TRUE(c.SendRequest("GET", "/readiness", "", last ? "Connection: close\r\n" : ""));
    auto res = c.ReadResponse(2s);
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 200);
  };
  // Connections busy with a request up to the cap.
  std::vector<RawClient> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(run.Connect());
    ASSERT_TRUE(held.back().SendRequest("GET", "/busy"));
  }
  ASSERT_TRUE(tmtest::Eventually([&] { return entered == 3; }, 2s));
  EXPECT_EQ(metrics->open_connections(), 3);

  // Beyond it, with no idle connection to close, requests are answered 503 and their
  // connections closed.
  for (int i = 0; i < 2; ++i) {
    RawClient over = run.Connect();
    ASSERT_TRUE(over.SendRequest("GET", "/readiness"));
    auto all = over.ReadUntilClose(2s);
    ASSERT_OK(all);
    EXPECT_EQ(all->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *all;
  }
  EXPECT_EQ(metrics->refused_connections(), 2u);
  EXPECT_EQ(metrics->open_connections(), 3);

  // Once the requests are answered, readiness is answered again; once the load has fallen to
  // half the cap, the burst is over.
  release.Fire();
  for (auto& c : held) {
    auto res = c.ReadResponse(2s);
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 200);
  }
  ready(held[0], true);
  EXPECT_TRUE(held[0].WaitClosed(2s));
  ready(held[1], true);
  EXPECT_TRUE(held[1].WaitClosed(2s));
  RawClient after = run.Connect();
  ready(after, true);  // accepted after the end of the burst was seen

  int warnings = 0;
  for (const auto& m : logs.Messages()) warnings += m == "refusing connections: too many open";
  EXPECT_EQ(warnings, 1);
  auto warning = logs.Find("refusing connections: too many open");
  ASSERT_TRUE(warning);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*warning, "max_connections"), "3");
  auto ended = logs.Find("accepting connections again");
  ASSERT_TRUE(ended);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*ended, "refused"), "2");

  const std::string text = prometheus::TextSerializer().Serialize(metrics->Collect());
  EXPECT_NE(text.find("http_server_refused_connections_total{module=\"health\"} 2"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "http_server_refused_requests_total{module=\"health\",reason=\"body_too_large\"} 0"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("http_server_open_connections{module=\"health\"}"), std::string::npos);
}

// Asks `c` for readiness, which is answered 200.
void ExpectReady(RawClient& c) {
  ASSERT_TRUE(c.SendRequest("GET", "/readiness"));
  auto res = c.ReadResponse(2s);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 200);
}

// `n` connections that send nothing, each accepted before the next connects, so that the first
// is the one that has waited longest; `clock`, when given, moves 1 ms after each.
std::vector<RawClient> ConnectSilentInTurn(Running& run, const Metrics& metrics, int n,
                                           clocking::FakeClock* clock = nullptr) {
  std::vector<RawClient> silent;
  for (int i = 0; i < n; ++i) {
    silent.push_back(run.Connect());
    EXPECT_TRUE(tmtest::Eventually([&] { return metrics.open_connections() == i + 1; }, 2s));
    if (clock) clock->Advance(1ms);
  }
  return silent;
}

// Connections that have sent nothing hold no place: requests are served beside as many as the
// cap. Connections kept alive after their answers cannot keep a request from being served: at
// the cap the one that has waited longest is closed to make room.
TEST(Server, IdleConnectionsMakeRoomForNewRequests) {
  clocking::FakeClock clock;
  auto metrics = std::make_shared<Metrics>("ctrl");
  Options opts;
  opts.max_connections = 4;
  opts.metrics = metrics;
  opts.clock = &clock;
  Router router;
  router.Handle("GET", "/readiness", [](Request&) { return Text(200, ""); });
  Running run(router.ToHandler(), opts);

  std::vector<RawClient> silent = ConnectSilentInTurn(run, *metrics, 4, &clock);
  std::vector<RawClient> kept;  // kept alive after their answers, each holding a place
  for (int i = 0; i < 4; ++i) {
    kept.push_back(run.Connect());
    ExpectReady(kept.back());
    clock.Advance(1ms);
  }
  for (int i = 0; i < 2; ++i) {
    RawClient next = run.Connect();
    ExpectReady(next);
    EXPECT_TRUE(kept[i].WaitClosed(2s)) << "the one kept alive that waited longest goes";
    kept.push_back(std::move(next));
    clock.Advance(1ms);
  }
  EXPECT_FALSE(kept[2].WaitClosed(0ms));
  EXPECT_FALSE(kept[3].WaitClosed(0ms));
  for (auto& c : silent) EXPECT_FALSE(c.WaitClosed(0ms)) << "a silent connection holds no place";
  EXPECT_EQ(metrics->refused_connections(), 0u);
}

// Connections that send nothing (a flood, or clients yet to write) fill a share of their own,
// as many as the places and at least 64. Past it, newcomers wait in the listen backlog: one is
// taken in as soon as a connection of the share writes (it then holds a place instead), or
// once the connection silent for longest has been silent for its grace, which then makes room,
// one per newcomer. A newcomer whose request came meanwhile is served.
TEST(Server, PastTheirShareSilentConnectionsMakeRoomOncePastTheirGrace) {
  clocking::FakeClock clock;
  auto metrics = std::make_shared<Metrics>("health");
  Options opts;
  opts.max_connections = 4;
  opts.metrics = metrics;
  opts.clock = &clock;
  opts.silent_grace = 1s;
  opts.timeouts.read_header = 5s;
  Router router;
  router.Handle("GET", "/readiness", [](Request&) { return Text(200, ""); });
  Running run(router.ToHandler(), opts);

  // Accepted in the order they connect (the backlog's), the first being the one silent for
  // longest.
  std::vector<RawClient> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(run.Connect());
  ASSERT_TRUE(tmtest::Eventually([&] { return metrics->open_connections() == 64; }, 5s));
  RawClient newcomer = run.Connect();  // sends nothing either
  RawClient probe = run.Connect();
  ASSERT_TRUE(probe.SendRequest("GET", "/readiness"));
  clock.Advance(999ms);
  EXPECT_FALSE(probe.ReadResponse(100ms).ok()) << "waits in the backlog within the grace";
  EXPECT_EQ(metrics->open_connections(), 64);

  // Two of the share write, each letting one newcomer in, in the backlog's order.
  ExpectReady(silent[62]);
  ExpectReady(silent[63]);
  auto res = probe.ReadResponse(2s);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(metrics->open_connections(), 66);

  // The probe has left the share for a place: one more is taken in at once. Past that, once
  // past the grace, the silent connection that waited longest makes room.
  RawClient late_newcomer = run.Connect();
  RawClient late_probe = run.Connect();
  ASSERT_TRUE(late_probe.SendRequest("GET", "/readiness"));
  EXPECT_FALSE(late_probe.ReadResponse(100ms).ok());
  clock.Advance(1ms);
  res = late_probe.ReadResponse(2s);
  ASSERT_OK(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(silent[0].WaitClosed(2s));
  for (int i = 1; i < 64; ++i) EXPECT_FALSE(silent[i].WaitClosed(0ms)) << i;
  EXPECT_FALSE(newcomer.WaitClosed(0ms));
  EXPECT_FALSE(late_newcomer.WaitClosed(0ms));
  EXPECT_EQ(metrics->refused_connections(), 0u);
}

// Clients that connect and write their request a moment later (an event loop, a loaded
// machine), many more than the cap at once: each is answered, or refused with a 503 it reads.
// None is closed for a newcomer before it writes, and no 503 is closed before the request it
// answers has arrived (a Unix socket then refuses the write, TCP resets): no client sees a
// failed write, a reset or an end without an answer.
TEST(Server, AtTheCapClientsThatWriteLateAreAnsweredOrRefusedReadably) {
  tmtest::TempDir dir;
  for (const bool unix_socket : {true, false}) {
    SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
    auto listener = unix_socket ? ListenUnix(dir.path() + "/late.sock") : ListenTcp("127.0.0.1:0");
    ASSERT_OK(listener);
    auto metrics = std::make_shared<Metrics>("ctrl");
    Options opts;
    opts.max_connections = 4;
    opts.metrics = metrics;
    opts.timeouts.read_header = 5s;
    Router router;
    router.Handle("GET", "/", [](Request&) {
      std::this_thread::sleep_for(2ms);
      return Text(200, "ok");
    });
    Running run(std::move(*listener), router.ToHandler(), opts);

    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
      clients.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          RawClient c = run.Connect();
          std::this_thread::sleep_for(std::chrono::milliseconds(20 + (t * 7 + round * 11) % 31));
          std::string failure;
          if (!c.SendRequest("GET", "/", "", "Connection: close\r\n")) {
            failure = "the request could not be written";
          } else if (auto res = c.ReadResponse(5s); !res.ok()) {
            failure = "no answer: " + res.error().text();
          } else if (res->status == 200) {
            ++answered;
          } else if (res->status == 503) {
            ++refused;
          } else {
            failure = "status " + std::to_string(res->status);
          }
          if (!failure.empty()) {
            std::lock_guard lock(mu);
            failures.push_back(failure);
          }
        }
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 48, first: " << failures.front();
    EXPECT_EQ(answered + refused, 48);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(metrics->refused_connections(), static_cast<std::uint64_t>(refused.load()));
  }
}

// Where the clients of the tests below connect: a Unix socket's path, else a TCP port of
// 127.0.0.1.
struct LateWriterTarget {
  std::string path;
  int port = 0;
};

// Opens a non-blocking stream socket to `to` and begins connecting; -1 when the socket cannot
// be made or the connect fails at once (a Unix socket's backlog is full: EAGAIN).
int BeginConnect(const LateWriterTarget& to) {
  if (!to.path.empty()) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, to.path.data(), std::min(to.path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(to.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What became of the tries of late writers.
struct LateWriterOutcome {
  int answered = 0;
  int refused = 0;  // a readable 503
  std::vector<std::string> failures;
};

// `clients` clients, each `rounds` times in turn: connect, wait 20 to 50 ms, write a request,
// read until the server closes. The waits of the first connects count from the moment `settled`
// returns after the last of them, so that the server has taken of the burst what it takes
// before any client writes, however slow the machine. Run on `threads` threads, each polling
// its share of the clients' non-blocking sockets. A try fails when the connect fails, the write
// or the read meets a reset, or the connection ends without a whole status line of 200 or 503.
LateWriterOutcome RunLateWriters(const LateWriterTarget& to, int clients, int rounds, int threads,
                                 const std::function<void()>& settled) {
  static constexpr std::string_view kRequest =
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  using SteadyClock = std::chrono::steady_clock;
  std::mutex mu;
  LateWriterOutcome out;
  std::vector<int> connected(static_cast<std::size_t>(clients));
  for (int& fd : connected) fd = BeginConnect(to);
  settled();
  const auto go = SteadyClock::now();
  auto run_share = [&](int first, int count) {
    struct Try {
      int fd = -1;
      int round = 0;
      SteadyClock::time_point write_at;
      bool written = false;
      std::string got;
      bool done = false;
    };
    std::vector<Try> tries(static_cast<std::size_t>(count));
    LateWriterOutcome mine;
    auto fail = [&](Try& t, const std::string& why) {
      mine.failures.push_back(why);
      if (t.fd >= 0) ::close(t.fd);
      t.fd = -1;
    };
    auto start = [&](Try& t, int index) {
      const bool first_round = t.round == 0;
      t.fd = first_round ? connected[static_cast<std::size_t>(index)] : BeginConnect(to);
      t.written = false;
      t.got.clear();
      t.write_at = (first_round ? go : SteadyClock::now()) +
                   std::chrono::milliseconds(20 + (index * 7 + t.round * 11) % 31);
      if (t.fd < 0) mine.failures.push_back("connect: " + std::string(std::strerror(errno)));
    };
    // The try ends: the next round begins, or the client is done.
    auto next = [&](Try& t, int index) {
      if (t.fd >= 0) ::close(t.fd);
      t.fd = -1;
      if (++t.round < rounds) {
        start(t, index);
      } else {
        t.done = true;
      }
    };
    for (int i = 0; i < count; ++i) start(tries[static_cast<std::size_t>(i)], first + i);
    const auto give_up = SteadyClock::now() + 20s;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<std::size_t> which;
      auto wake = SteadyClock::now() + 1s;
      for (std::size_t i = 0; i < tries.size(); ++i) {
        Try& t = tries[i];
        if (t.done) continue;
        if (t.fd < 0) {  // the connect failed: counted, on to the next round
          next(t, first + static_cast<int>(i));
          if (t.done) continue;
          if (t.fd < 0) continue;
        }
        // It writes once its time has come, whatever the server has done meanwhile, and reads
        // only after that.
        short events = POLLIN;
        if (!t.written) {
          if (SteadyClock::now() < t.write_at) {
            wake = std::min(wake, t.write_at);
            continue;
          }
          events = POLLOUT;
        }
        fds.push_back(pollfd{t.fd, events, 0});
        which.push_back(i);
      }
      if (fds.empty()) {
        bool all_done = true;
        for (const Try& t : tries) all_done = all_done && t.done;
        if (all_done) break;
      }
      if (SteadyClock::now() > give_up) {
        for (std::size_t k = 0; k < which.size(); ++k) fail(tries[which[k]], "no end in 20 s");
        break;
      }
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - SteadyClock::now());
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(1, wait.count())));
      for (std::size_t k = 0; k < fds.size(); ++k) {
        Try& t = tries[which[k]];
        const int index = first + static_cast<int>(which[k]);
        const short ev = fds[k].revents;
        if (!t.written) {
          if (!(ev & (POLLOUT | POLLHUP | POLLERR))) continue;
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            fail(t, "before the write: " + std::string(std::strerror(err)));
            continue;
          }
          const ssize_t n = ::send(t.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
          if (n != static_cast<ssize_t>(kRequest.size())) {
            fail(t, "write: " + std::string(n < 0 ? std::strerror(errno) : "short"));
            continue;
          }
          t.written = true;
          continue;
        }
        if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::recv(t.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          t.got.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n < 0) {
          fail(t, "read: " + std::string(std::strerror(errno)));
          continue;
        }
        // The end of the connection: it must have carried an answer.
        if (t.got.rfind("HTTP/1.1 200 ", 0) == 0) {
          ++mine.answered;

        } else if (t.got.rfind("HTTP/1.1 503 ", 0) == 0) {
          ++mine.refused;
        } else if (t.got.empty()) {
          fail(t, "closed without an answer");
          continue;
        } else {
          fail(t, "unexpected answer: " + t.got.substr(0, 40));
          continue;
        }
        next(t, index);
      }
    }
    std::lock_guard lock(mu);
    out.answered += mine.answered;
    out.refused += mine.refused;
    out.failures.insert(out.failures.end(), mine.failures.begin(), mine.failures.end());
  };
  std::vector<std::thread> workers;
  const int per = (clients + threads - 1) / threads;
  for (int first = 0; first < clients; first += per) {
    workers.emplace_back(run_share, first, std::min(per, clients - first));
  }
  for (auto& w : workers) w.join();
  return out;
}

// Many more late writers at once than a server holds: the control socket's cap with three
// times its places and share in clients (twice in turn), and a monitoring port's cap with more
// than its places. Past what it holds, the server leaves newcomers in the listen backlog rather
// than accepting and closing them: every try is answered or reads a 503; none is reset or
// closed without an answer. The cases run at the same time.
TEST(Server, PastWhatItHoldsLateWritersWaitInTheBacklogAndAreAnswered) {
  tmtest::TempDir dir;
  struct Case {
    std::string name;
    bool unix_socket;
    std::size_t cap;
    int clients;
    int rounds;
    core::Duration silent_grace;
    std::size_t workers;
    std::chrono::milliseconds handler_takes;  // places stay taken meanwhile
  };
  const std::vector<Case> cases = {
      {"control socket", true, 32, 200, 1, {}, 32, 20ms},
      {"monitoring port", false, 512, 640, 1, 1s, 64, 2ms},
  };
  struct Run {
    std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>("late");
    std::unique_ptr<Running> server;
    LateWriterOutcome got;
  };
  std::vector<Run> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    Router router;
    router.Handle("GET", "/", [takes = tc.handler_takes](Request&) {
      std::this_thread::sleep_for(takes);
      return Text(200, "ok");
    });
    auto listener =
        tc.unix_socket ? ListenUnix(dir.path() + "/late.sock") : ListenTcp("127.0.0.1:0");
    ASSERT_OK(listener);
    Options opts;
    opts.max_connections = tc.cap;
    opts.max_workers = tc.workers;
    opts.silent_grace = tc.silent_grace;
    opts.metrics = runs[i].metrics;
    opts.timeouts.read_header = 5s;
    opts.timeouts.read_request = 10s;
    runs[i].server = std::make_unique<Running>(std::move(*listener), router.ToHandler(), opts);
    runs[i].server->CatchUp();  // serving
  }
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      Server& srv = runs[i].server->server();
      LateWriterTarget to{cases[i].unix_socket ? srv.address() : "", srv.port()};
      // The server has accepted what it accepts of the burst once its counts stay still; a
      // slow machine takes at most a few hundred milliseconds more, so that no client writes
      // later than a monitoring port keeps a silent connection.
      const Metrics& m = *runs[i].metrics;
      auto settled = [&m] {
        auto taken = [&m] { return m.open_connections() + std::int64_t(m.refused_connections()); };
        std::int64_t last = -1;
        int still = 0;
        for (auto until = std::chrono::steady_clock::now() + 300ms;
             still < 6 && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(5ms);
          const std::int64_t now = taken();
          still = now == last ? still + 1 : 0;
          last = now;
        }
      };
      runs[i].got = RunLateWriters(to, cases[i].clients, cases[i].rounds, 3, settled);
    });
  }
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    const LateWriterOutcome& got = runs[i].got;
    SCOPED_TRACE(tc.name);
    const int tries = tc.clients * tc.rounds;
    EXPECT_TRUE(got.failures.empty())
        << got.failures.size() << " of " << tries << " failed, first: " << got.failures.front();
    EXPECT_EQ(got.answered + got.refused, tries);
    EXPECT_GT(got.answered, 0);
    EXPECT_EQ(runs[i].metrics->refused_connections(), static_cast<std::uint64_t>(got.refused));
  }
}

// Connections that never write, opened again as soon as they are closed, beside a client that
// asks for readiness again and again: as many as the control socket's cap (they hold no place),
// and on a monitoring port more than its share (the one silent for longest makes room for a
// newcomer once past its grace). Readiness is answered 200 every time.
TEST(Server, ReadinessIsAnsweredBesideAFloodOfSilentConnections) {
  tmtest::TempDir dir;
  struct Case {
    std::string name;
    bool unix_socket;
    std::size_t cap;
    int flood;
    core::Duration silent_grace;
  };
  const std::vector<Case> cases = {
      {"control socket", true, 32, 32, {}},
      {"monitoring port", false, 8, 100, 50ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto listener =
        tc.unix_socket ? ListenUnix(dir.path() + "/flood.sock") : ListenTcp("127.0.0.1:0");
    ASSERT_OK(listener);
    LateWriterTarget to{tc.unix_socket ? listener->address() : "", listener->port()};
    auto metrics = std::make_shared<Metrics>("flood");
    Options opts;
    opts.max_connections = tc.cap;
    opts.silent_grace = tc.silent_grace;
    opts.handler_blocks = false;
    opts.metrics = metrics;
    opts.timeouts.read_header = 5s;
    Router router;
    router.Handle("GET", "/readiness", [](Request&) { return Text(200, ""); });
    Running run(std::move(*listener), router.ToHandler(), opts);

    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread flood([&] {
      std::vector<int> fds(static_cast<std::size_t>(tc.flood), -1);
      while (!stop) {
        std::vector<pollfd> polled;
        for (int& fd : fds) {
          if (fd < 0) fd = BeginConnect(to);
          if (fd >= 0) polled.push_back(pollfd{fd, POLLIN, 0});
        }
        ::poll(polled.data(), polled.size(), 5);
        for (const pollfd& p : polled) {
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          for (int& fd : fds) {
            if (fd == p.fd) {
              ::close(fd);
              fd = -1;
              ++reopened;
            }
          }
        }
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
    ASSERT_TRUE(tmtest::Eventually(
        [&] { return metrics->open_connections() >= static_cast<std::int64_t>(tc.cap); }, 5s));
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      RawClient c = run.Connect();
      ASSERT_TRUE(c.SendRequest("GET", "/readiness", "", "Connection: close\r\n"));
      auto res = c.ReadResponse(5s);
      ASSERT_OK(res);
      EXPECT_EQ(res->status, 200);
    }
    stop = true;
    flood.join();
    EXPECT_EQ(metrics->refused_connections(), 0u);
    if (tc.flood > 64) EXPECT_GT(reopened.load(), 0) << "silent ones made room";
  }
}

// Connections that send their request a byte at a time cannot keep a new request from being
// served either: at the cap, the one that has waited longest for the rest of its request makes
// room once the rest would have followed (within milliseconds). A connection whose handler runs is
// never closed for a newcomer.
TEST(Server, SlowClientsMakeRoomForNewRequests) {
  struct Case {
    std::string name;
    std::string partial;  // a request begun and never finished
  };
  const std::vector<Case> cases = {
      {"headers a byte at a time", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: a"},
      {"a body a byte at a time", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clocking::FakeClock clock;
    auto metrics = std::make_shared<Metrics>("ctrl");
    Options opts;
    opts.max_connections = 4;
    opts.metrics = metrics;
    opts.clock = &clock;
    core::Signal release;
    std::atomic<int> entered{0};
    Router router;
    router.Handle("GET", "/", [](Request&) { return Text(200, "ok"); });
    router.Handle("GET", "/busy", [&](Request&) {
      ++entered;
      (void)release.WaitFor(10s);
      return Text(200, "done");
    });
    Running run(router.ToHandler(), opts);

    std::vector<RawClient> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(run.Connect());
      // Accepted in turn: the first is the one that has waited longest.
      ASSERT_TRUE(tmtest::Eventually([&] { return metrics->open_connections() == i + 1; }, 2s));
      ASSERT_TRUE(slow.back().Send(tc.partial));
      clock.Advance(1ms);
    }
    run.CatchUp();  // the partial requests have been read as far as they go
    ASSERT_TRUE(tmtest::Eventually([&] { return metrics->open_connections() == 3; }, 2s));
    RawClient busy = run.Connect();
    ASSERT_TRUE(busy.SendRequest("GET", "/busy"));
    ASSERT_TRUE(tmtest::Eventually([&] { return entered == 1; }, 2s));

    // Requests begun a few milliseconds ago may still arrive whole: none is cut for a newcomer.
    RawClient early = run.Connect();
    ASSERT_TRUE(early.SendRequest("GET", "/"));
    auto refused = early.ReadUntilClose(2s);
    ASSERT_OK(refused);
    EXPECT_EQ(refused->rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << *refused;
    EXPECT_FALSE(slow[0].WaitClosed(0ms));

    // Once they are overdue, a new client is served all the same.
    clock.Advance(10ms);
    std::vector<RawClient> fresh;  // kept alive: each fills the cap again
    for (int probe = 0; probe < 2; ++probe) {
      fresh.push_back(run.Connect());
      ASSERT_TRUE(fresh.back().SendRequest("GET", "/"));
      auto res = fresh.back().ReadResponse(2s);
      ASSERT_OK(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_TRUE(slow[probe].WaitClosed(2s)) << "the slow client that waited longest goes";
    }
    EXPECT_FALSE(slow[2].WaitClosed(0ms));
    EXPECT_EQ(metrics->refused_connections(), 1u);
    release.Fire();
    auto res = busy.ReadResponse(2s);
    ASSERT_OK(res);
    EXPECT_EQ(res->body, "done");
  }
}

// More clients than the cap, each sending a whole request at once: every one is answered, or
// refused with a 503 it can read; no connection whose request is waiting is closed unanswered.
// The requests arrive while the I/O thread is held up, so they all wait unread when their
// connections are accepted.
TEST(Server, AtTheCapAWaitingRequestIsAnsweredOrRefusedNeverDropped) {
  tmtest::TempDir dir;
  auto listener = ListenUnix(dir.path() + "/ctl.sock");
  ASSERT_OK(listener);
  auto metrics = std::make_shared<Metrics>("ctrl");
  Options opts;
  opts.max_connections = 4;
  opts.metrics = metrics;
  opts.handler_blocks = false;  // the handlers run on the I/O thread: "/stall" holds it
  core::Signal stalled;
  core::Signal release;
  Router router;
  router.Handle("GET", "/", [](Request&) { return Text(200, "ok"); });
  router.Handle("GET", "/stall", [&](Request&) {
    stalled.Fire();
    (void)release.WaitFor(10s);
    return Text(200, "stalled");
  });
  Running run(std::move(*listener), router.ToHandler(), opts);

  RawClient staller = run.Connect();
  ASSERT_TRUE(staller.SendRequest("GET", "/stall"));
  ASSERT_TRUE(stalled.WaitFor(5s));
  std::vector<RawClient> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(run.Connect());
  for (auto& c : clients) ASSERT_TRUE(c.SendRequest("GET", "/"));
  release.Fire();

  auto res = staller.ReadResponse(5s);
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "stalled");
  int answered = 0;
  int refused = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto got = clients[i].ReadResponse(5s);
    ASSERT_OK(got) << "client " << i << " closed without an answer";
    EXPECT_TRUE(got->status == 200 || got->status == 503) << got->status;
    (got->status == 200 ? answered : refused)++;
  }
  EXPECT_GE(answered, 3);
  EXPECT_EQ(metrics->refused_connections(), static_cast<std::uint64_t>(refused));
}

TEST(Server, AnswersExpectContinueBeforeTheBodyIsSent) {
  Options opts;
  opts.body_limit = 16;
  Running run([](Request& req) { return Text(200, req.body); }, opts);

  RawClient c = run.Connect();
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.ReadResponse(300ms);  // 1xx answers are skipped, so this waits for the final one
  EXPECT_FALSE(interim.ok()) << "the final answer cannot come before the body";
  ASSERT_TRUE(c.Send("hello"));
  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "hello");

  RawClient big = run.Connect();
  ASSERT_TRUE(
      big.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n"));
  auto refused = big.ReadResponse();
  ASSERT_OK(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST(Server, InterimContinueIsSentOnTheWire) {
  Running run([](Request& req) { return Text(200, req.body); });
  RawClient c = run.Connect();
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  ASSERT_TRUE(c.Send("hi"));
  c.ShutdownWrite();
  auto all = c.ReadUntilClose();
  ASSERT_OK(all);
  EXPECT_EQ(all->rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << *all;
}

// The time-outs run on the injected fake clock: each case is moved to 1 ms before its
// deadline, where the connection must still be open, and then to the deadline.
TEST(Server, TimeOutsCloseStalledConnections) {
  struct Case {
    std::string name;
    Timeouts timeouts;
    std::function<void(RawClient&, Running&, clocking::FakeClock&)> act;
    bool closed;  // at 200 ms from the connection's accept or from its answer
  };
  const auto ms = [](int n) { return core::Duration(std::chrono::milliseconds(n)); };
  auto request_and_answer = [](RawClient& c, Running&, clocking::FakeClock&) {
    ASSERT_TRUE(c.SendRequest("GET", "/"));
    ASSERT_OK(c.ReadResponse());
  };
  auto slow_header = [](RawClient& c, Running& run, clocking::FakeClock& clock) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
    run.CatchUp();
    clock.Advance(100ms);
    ASSERT_TRUE(c.Send("Host: x\r\n"));  // trickling bytes does not extend the time
  };
  auto slow_body = [](RawClient& c, Running&, clocking::FakeClock&) {
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf"));
  };
  auto silent = [](RawClient&, Running&, clocking::FakeClock&) {};
  const std::vector<Case> cases = {
      {"slow header", {ms(200), {}, {}, {}}, slow_header, true},
      {"slow header falls back to the request time-out", {{}, ms(200), {}, {}}, slow_header, true},
      {"a connection that never sends is cut by the header time-out",
       {ms(200), {}, {}, {}},
       silent,
       true},
      {"slow body", {{}, ms(200), {}, {}}, slow_body, true},
      {"idle keep-alive", {{}, {}, {}, ms(200)}, request_and_answer, true},
      {"idle falls back to the request time-out", {{}, ms(200), {}, {}}, request_and_answer, true},
      {"no time-outs", {}, slow_body, false},
      {"negative time-outs mean none", {ms(-1), ms(-1), ms(-1), ms(-1)}, slow_header, false},
      {"header time-out does not cut a kept-alive idle connection",
       {ms(200), {}, {}, {}},
       request_and_answer,
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clocking::FakeClock clock;
    const clocking::Time start = clock.Now();
    Options opts;
    opts.timeouts = tc.timeouts;
    opts.clock = &clock;
    Running run([](Request&) { return Text(200, "ok"); }, opts);
    RawClient c = run.Connect();
    tc.act(c, run, clock);
    run.CatchUp();
    clock.Advance(start + 199ms - clock.Now());
    run.CatchUp();
    EXPECT_FALSE(c.WaitClosed(0ms)) << "cut before its deadline";
    clock.Advance(1ms);
    if (tc.closed) {
      EXPECT_TRUE(c.WaitClosed(10s));
    } else {
      clock.Advance(24h);
      run.CatchUp();
      EXPECT_FALSE(c.WaitClosed(0ms));
    }
  }
}

// Time-outs share one timer, which waits for the earliest deadline it knows of: a connection
// whose deadline comes before the one the timer waits for must still be cut at its own.
TEST(Server, AnEarlierDeadlineIsKeptWhileALaterOneIsPending) {
  clocking::FakeClock clock;
  Options opts;
  opts.timeouts.read_header = std::chrono::milliseconds(200);
  opts.timeouts.idle = std::chrono::seconds(20);
  opts.clock = &clock;
  Running run([](Request&) { return Text(200, "ok"); }, opts);
  RawClient kept = run.Connect();
  ASSERT_TRUE(kept.SendRequest("GET", "/"));
  ASSERT_OK(kept.ReadResponse());
  // Past the first connection's header deadline: only its idle deadline, 20 s ahead, is left.
  clock.Advance(300ms);
  RawClient stalled = run.Connect();
  ASSERT_TRUE(stalled.Send("GET / HTTP/1.1\r\n"));
  // No other connection may serve as the wait here: its own deadline would hide a lost one.
  ASSERT_TRUE(AwaitDeadlineWithin(clock, 1s, 10s))
      << "the new connection's header deadline was lost";
  clock.Advance(199ms);
  EXPECT_FALSE(stalled.WaitClosed(0ms));
  clock.Advance(1ms);
  EXPECT_TRUE(stalled.WaitClosed(10s));
  EXPECT_FALSE(kept.WaitClosed(0ms)) << "the idle connection is cut only at its own deadline";
  ASSERT_TRUE(kept.SendRequest("GET", "/"));
  EXPECT_OK(kept.ReadResponse());
}

// A deadline far ahead does not hold the stop: connections the stop closes, and those that
// ended before it, leave nothing to wait for.
TEST(Server, StopsAtOnceWithTimeOutsFarAhead) {
  for (bool client_left_first : {false, true}) {
    SCOPED_TRACE(client_left_first ? "the client left before the stop" : "closed by the stop");
    Options opts;
    opts.timeouts = {std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30),
                     std::chrono::seconds(30)};
    opts.metrics = std::make_shared<Metrics>("test");
    Running run([](Request&) { return Text(200, "ok"); }, opts);
    {
      RawClient c = run.Connect();
      ASSERT_TRUE(c.SendRequest("GET", "/"));
      ASSERT_OK(c.ReadResponse());
      if (!client_left_first) {
        run.BeginStop();
        EXPECT_TRUE(c.WaitClosed(2s));
      }
    }
    if (client_left_first) {
      ASSERT_TRUE(tmtest::Eventually([&] { return opts.metrics->open_connections() == 0; }, 10s))
          << "the server sees the close before the stop";
      run.BeginStop();
    }
    EXPECT_TRUE(run.WaitServed(2s));
    EXPECT_FALSE(run.Stop());
  }
}

// A handler that answers at once runs on the server's one I/O thread; everything else a
// connection does stays as it is with worker threads.
TEST(Server, HandlersThatAnswerAtOnceRunOnTheIOThread) {
  Options opts;
  opts.handler_blocks = false;
  opts.timeouts.idle = std::chrono::milliseconds(200);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<std::string> paths;
  bool ctx_ended = false;
  Running run(
      [&](Request& req) -> Response {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        paths.push_back(req.path);
        ctx_ended = ctx_ended || req.ctx.Done().Fired();
        if (req.path == "/throw") throw std::runtime_error("boom");
        return Text(200, req.path);
      },
      opts);
  RawClient a = run.Connect();
  RawClient b = run.Connect();
  ASSERT_TRUE(a.Send("GET /a1 HTTP/1.1\r\nHost: x\r\n\r\nGET /a2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.SendRequest("GET", "/throw"));
  for (std::string want : {"/a1", "/a2"}) {
    auto res = a.ReadResponse();
    ASSERT_OK(res);
    EXPECT_EQ(res->body, want);
  }
  auto fault = b.ReadResponse();
  ASSERT_OK(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_TRUE(b.WaitClosed(2s));
  RawClient c = run.Connect();
  ASSERT_TRUE(c.SendRequest("GET", "/c"));
  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "/c");
  EXPECT_TRUE(a.WaitClosed(2s)) << "the idle time-out applies after an answer given at once";

  std::lock_guard lock(mu);
  std::sort(paths.begin(), paths.end());  // the two connections' requests interleave
  EXPECT_EQ(paths, (std::vector<std::string>{"/a1", "/a2", "/c", "/throw"}));
  EXPECT_EQ(threads.size(), 1u) << "one thread serves every connection";
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(ctx_ended) << "the request's context lives while the server serves";
}

TEST(Server, TimeOutsDoNotCoverTheHandler) {
  clocking::FakeClock clock;
  Options opts;
  opts.timeouts = {std::chrono::milliseconds(100), std::chrono::milliseconds(100),
                   std::chrono::milliseconds(100), std::chrono::milliseconds(100)};
  opts.clock = &clock;
  Running run(
      [&](Request&) {
        clock.Advance(400ms);  // every time-out falls due while the handler works
        return Text(200, "slow but fine");
      },
      opts);
  RawClient c = run.Connect();
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "slow but fine");
}

TEST(Server, WriteTimeOutCutsAClientThatDoesNotRead) {
  clocking::FakeClock clock;
  Options opts;
  opts.timeouts.write = std::chrono::milliseconds(200);
  opts.clock = &clock;
  const std::string big(32 << 20, 'b');
  core::Signal handled;
  Running run(
      [&](Request&) {
        handled.Fire();
        return Text(200, big);
      },
      opts);
  RawClient c = run.Connect();
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  // Not reading: once the handler has answered, the server's write fills the socket buffers
  // and stalls. The write deadline, counted from the answer, is the only one.
  ASSERT_TRUE(handled.WaitFor(10s));
  ASSERT_TRUE(AwaitDeadlineWithin(clock, 1s, 10s));
  clock.Advance(200ms);
  // The server closes the connection long before this limit; it only bounds a broken run.
  auto res = c.ReadResponse(30s);
  ASSERT_THAT(res, tmtest::ErrorHasText("connection closed after"));
}

TEST(Server, HandlersRunConcurrently) {
  core::Signal first_arrived;
  core::Signal second_arrived;
  Running run([&](Request& req) {
    if (req.path == "/first") {
      first_arrived.Fire();
      // Blocks until the second request has reached its handler.
      return Text(second_arrived.WaitFor(5s) ? 200 : 504, "first");
    }
    second_arrived.Fire();
    return Text(200, "second");
  });
  RawClient a = run.Connect();
  RawClient b = run.Connect();
  ASSERT_TRUE(a.SendRequest("GET", "/first"));
  ASSERT_TRUE(first_arrived.WaitFor(5s));
  ASSERT_TRUE(b.SendRequest("GET", "/second"));
  auto rb = b.ReadResponse();
  auto ra = a.ReadResponse();
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(rb->status, 200);
}

// A client that goes away while its handler runs ends the request's context, with the cause
// kClientGone, on TCP as on a Unix socket.
TEST(Server, ClientGoingAwayEndsTheRequestContext) {
  tmtest::TempDir dir;
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix" : "tcp");
    core::Signal in_handler;
    core::Signal ended;
    core::Error cause;
    Handler handler = [&](Request& req) {
      in_handler.Fire();
      if (req.ctx.Done().WaitFor(5s)) {
        cause = req.ctx.Cause();
        ended.Fire();
      }
      return Text(200, "late");
    };
    std::unique_ptr<Running> run;
    if (unix_socket) {
      auto listener = ListenUnix(dir.path() + "/gone.sock");
      ASSERT_OK(listener);
      run = std::make_unique<Running>(std::move(*listener), handler);
    } else {
      run = std::make_unique<Running>(handler);
    }
    {
      RawClient c = run->Connect();
      ASSERT_TRUE(c.SendRequest("GET", "/"));
      ASSERT_TRUE(in_handler.WaitFor(5s));
    }  // closes the connection
    ASSERT_TRUE(ended.WaitFor(2s));
    EXPECT_THAT(cause, tmtest::ErrorIs(kClientGone));
  }
}

// On a Unix socket, a client that shuts down its sending side after its request (it has sent
// all and still reads) is answered, its handler undisturbed; when it then closes, or closes
// at once, it has gone.
TEST(Server, AHalfClosedClientIsAnsweredOnAUnixSocket) {
  struct Case {
    std::string name;
    bool close_after_half_close;
    bool close;
  };
  const std::vector<Case> cases = {
      {"half-close", false, false},
      {"half-close, then close", true, false},
      {"close", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tmtest::TempDir dir;
    auto listener = ListenUnix(dir.path() + "/ctl.sock");
    ASSERT_OK(listener);
    core::Signal in_handler;
    std::atomic<bool> ended{false};
    core::Error cause;
    // Waits long enough for a watch that took the half-close for a departure to show it.
    const auto wait = tc.close || tc.close_after_half_close ? 5s : 300ms;
    Running run(std::move(*listener), [&](Request& req) {
      in_handler.Fire();
      if (req.ctx.Done().WaitFor(wait)) {
        cause = req.ctx.Cause();
        ended = true;
        return Text(500, "cancelled");
      }
      return Text(200, "answered");
    });
    std::optional<RawClient> c = run.Connect();
    ASSERT_TRUE(c->SendRequest("GET", "/"));
    if (tc.close) {
      c.reset();
    } else {
      c->ShutdownWrite();
    }
    ASSERT_TRUE(in_handler.WaitFor(5s));
    if (tc.close_after_half_close) c.reset();
    if (c) {
      auto res = c->ReadResponse(5s);
      ASSERT_OK(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "answered");
      EXPECT_FALSE(ended);
    } else {
      EXPECT_TRUE(tmtest::Eventually([&] { return ended.load(); }, 5s));
      EXPECT_THAT(cause, tmtest::ErrorIs(kClientGone));
    }
  }
}

TEST(Server, GracefulStopFinishesInFlightRequestsAndRefusesNewOnes) {
  core::Signal in_handler;
  core::Signal release;
  std::atomic<bool> ctx_ended_at_stop{false};
  Running run([&](Request& req) {
    if (req.path == "/slow") {
      in_handler.Fire();
      release.WaitFor(5s);
      ctx_ended_at_stop = req.ctx.Done().Fired();
      return Text(200, "finished");
    }
    return Text(200, "quick");
  });
  const int port = run.server().port();

  RawClient idle = run.Connect();
  ASSERT_TRUE(idle.SendRequest("GET", "/quick"));
  ASSERT_OK(idle.ReadResponse());
  RawClient busy = run.Connect();
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  ASSERT_TRUE(in_handler.WaitFor(2s));

  run.BeginStop();
  EXPECT_TRUE(idle.WaitClosed(2s)) << "idle kept-alive connections are closed";
  EXPECT_TRUE(tmtest::Eventually([&] { return !RawClient::ConnectTcp(port).ok(); }, 1s))
      << "new connections are refused";
  EXPECT_FALSE(run.WaitServed(200ms)) << "Serve waits for the request in progress";

  release.Fire();
  auto res = busy.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "finished");
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  EXPECT_TRUE(ctx_ended_at_stop) << "the request context ends when the server stops";
  EXPECT_TRUE(busy.WaitClosed(2s));
  EXPECT_TRUE(run.WaitServed(2s));
  EXPECT_FALSE(run.Stop());
}

// A stop while a handler runs that does not watch its context: the answer still says
// "Connection: close", and a request pipelined behind it is not served.
TEST(Server, StopDuringAHandlerClosesTheConnectionAfterItsAnswer) {
  core::Signal in_handler;
  core::Signal release;
  std::atomic<int> handled{0};
  Running run([&](Request& req) {
    ++handled;
    if (req.path == "/slow") {
      in_handler.Fire();
      release.WaitFor(5s);
    }
    return Text(200, "answer to " + req.path);
  });
  const int port = run.server().port();
  RawClient c = run.Connect();
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(in_handler.WaitFor(5s));
  run.BeginStop();
  ASSERT_TRUE(tmtest::Eventually([&] { return !RawClient::ConnectTcp(port).ok(); }, 2s));
  release.Fire();

  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "answer to /slow");
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  auto rest = c.ReadUntilClose();
  ASSERT_OK(rest);
  EXPECT_EQ(*rest, "") << "nothing follows the answer";
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(run.WaitServed(2s));
  EXPECT_FALSE(run.Stop());
}

// An answer larger than the socket takes at once, to a client that reads only later: what the
// socket did not take is written on while the write deadline runs, the client gets the whole
// answer, and the connection then serves its next request.
TEST(Server, AnswerLargerThanTheSocketBuffersReachesASlowReaderWhole) {
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i ^ (i >> 8) ^ (i >> 16));  // no short period hides a lost piece
  }
  for (bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
    clocking::FakeClock clock;
    Options opts;
    opts.timeouts.write = 500ms;
    opts.clock = &clock;
    auto handler = [&](Request& req) { return Text(200, req.path == "/big" ? big : "small"); };
    tmtest::TempDir dir;
    const std::string path = dir.path() + "/big.sock";
    std::filesystem::remove(path);
    std::unique_ptr<Running> run;
    if (unix_socket) {
      auto listener = ListenUnix(path);
      ASSERT_OK(listener);
      run = std::make_unique<Running>(std::move(*listener), handler, opts);
    } else {
      run = std::make_unique<Running>(handler, opts);
    }
    auto c =
        unix_socket ? RawClient::ConnectUnix(path) : RawClient::ConnectTcp(run->server().port());
    ASSERT_OK(c);
    ASSERT_TRUE(c->SendRequest("GET", "/big"));
    // The write deadline is the only one: set once the answer's rest waits for the client.
    ASSERT_TRUE(AwaitDeadlineWithin(clock, 1s, 10s));
    auto res = c->ReadResponse(30s);
    ASSERT_OK(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.Get("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(res->body.size(), big.size());
    EXPECT_TRUE(res->body == big) << "the body arrived changed";
    ASSERT_TRUE(c->SendRequest("GET", "/small"));
    auto next = c->ReadResponse();
    ASSERT_OK(next);
    EXPECT_EQ(next->body, "small");
    EXPECT_FALSE(run->Stop());
  }
}

TEST(Server, CloseStopsServeAndIsIdempotent) {
  Running run([](Request&) { return Text(200, "ok"); });
  RawClient c = run.Connect();
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  ASSERT_OK(c.ReadResponse());
  run.server().Close();
  run.server().Close();
  EXPECT_TRUE(run.WaitServed(2s));
  EXPECT_FALSE(run.Stop());
}

// The mode is the socket's before it is bound: even a permissive umask never shows the file
// with a wider mode.
TEST(Server, CreatesAUnixSocketWithItsModeFromTheStart) {
  tmtest::TempDir dir;
  const std::string path = dir.path() + "/ctl.sock";
  const mode_t old = ::umask(0);
  auto listener = ListenUnix(path, 0600);
  ::umask(old);
  ASSERT_OK(listener);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listener->unix_dev(), st.st_dev);
  EXPECT_EQ(listener->unix_ino(), st.st_ino);
}

// Closing removes the socket file only while it is the one the listener bound: a socket that
// another process bound at the path meanwhile stays.
TEST(Server, ClosingAUnixListenerLeavesAnotherSocketAtItsPath) {
  tmtest::TempDir dir;
  const std::string path = dir.path() + "/ctl.sock";
  auto first = ListenUnix(path, 0600);
  ASSERT_OK(first);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = ListenUnix(path, 0600);
  ASSERT_OK(second);
  first->Close();
  EXPECT_TRUE(std::filesystem::exists(path)) << "the other listener's socket stays";
  second->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Server, ServesAUnixSocketWithItsFileMode) {
  tmtest::TempDir dir;  // removed with the test, also when it fails
  const std::string path = dir.path() + "/ctl.sock";
  std::filesystem::remove(path);

  auto listener = ListenUnix(path);
  ASSERT_OK(listener);
  ASSERT_FALSE(listener->Chmod(0600));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(listener->address(), path);

  auto taken = ListenUnix(path);
  ASSERT_THAT(taken, tmtest::ErrorTextIs(
                         ::testing::StartsWith("failed to listen on " + path + ": bind: ")));

  {
    Running run(std::move(*listener), [](Request& req) { return Text(200, req.remote_address); });
    auto c = RawClient::ConnectUnix(path);
    ASSERT_OK(c);
    ASSERT_TRUE(c->SendRequest("GET", "/"));
    auto res = c->ReadResponse();
    ASSERT_OK(res);
    // The caller is named by the credentials of the connecting process: this one.
    EXPECT_EQ(res->body,
              "uid=" + std::to_string(::getuid()) + ",pid=" + std::to_string(::getpid()));
    EXPECT_FALSE(run.Stop());
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file is removed when the server stops";
}

TEST(Listener, ListenErrorsCarryTheAddressAndTheCause) {
  auto first = ListenTcp("127.0.0.1:0");
  ASSERT_OK(first);
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());

  struct Case {
    std::string address;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {taken, "failed to listen on " + taken + ": bind: "},
      {"127.0.0.1", "failed to listen on 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "failed to listen on 127.0.0.1:: missing port in address"},
      {"::1:80", "failed to listen on ::1:80: too many colons in address"},
      {"127.0.0.1:notaport", "failed to listen on 127.0.0.1:notaport: lookup: "},
      {"127.0.0.1:70000", "failed to listen on 127.0.0.1:70000: invalid port"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    auto l = ListenTcp(tc.address);
    ASSERT_THAT(l, tmtest::ErrorTextIs(::testing::StartsWith(tc.text_prefix)));
    ASSERT_TRUE(l.error().Unwrap());
    EXPECT_EQ(l.error().text(),
              "failed to listen on " + tc.address + ": " + l.error().Unwrap().text());
  }
}

TEST(Listener, BindsTheRequestedAddresses) {
  struct Case {
    std::string address;
    std::string shown_prefix;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", "127.0.0.1:"},
      {"localhost:0", "127.0.0.1:"},
      {":0", "[::]:"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    auto l = ListenTcp(tc.address);
    ASSERT_OK(l);
    EXPECT_GT(l->port(), 0);
    EXPECT_EQ(l->address(), tc.shown_prefix + std::to_string(l->port()));
    Running run(std::move(*l), [](Request&) { return Text(200, "ok"); });
    RawClient c = run.Connect();  // over IPv4, also for the wildcard
    ASSERT_TRUE(c.SendRequest("GET", "/"));
    EXPECT_OK(c.ReadResponse());
  }
}

TEST(Listener, CloseBeforeServeReleasesThePort) {
  auto l = ListenTcp("127.0.0.1:0");
  ASSERT_OK(l);
  const int port = l->port();
  Server srv(std::move(*l), [](Request&) { return Text(200, "ok"); });
  srv.Close();
  EXPECT_FALSE(RawClient::ConnectTcp(port).ok());
  core::Error err = srv.Serve(core::Context::Background());
  ASSERT_THAT(err, tmtest::ErrorTextIs("http server is closed"));
  auto again = ListenTcp("127.0.0.1:" + std::to_string(port));
  EXPECT_OK(again);
}

}  // namespace
}  // namespace server
