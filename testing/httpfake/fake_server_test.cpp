/*
 * Exercises the fake server from the client side. A raw socket client checks scripted sequences,
 * recording, routing, faults, delays and the in-flight count byte by byte. libcurl checks that a
 * real client works over plain HTTP, and over HTTPS with the server's CA. Most tests loop over a
 * table of cases, each with its own server, named in SCOPED_TRACE.
 */
#include "testing/httpfake/fake_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "testing/error_matchers.h"
#include "testing/httpfake/raw_client.h"

namespace httpfake {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RawClient Connect(const Server& fake) {
  auto c = RawClient::ConnectTcp(fake.Port());
  EXPECT_OK(c);
  return std::move(*c);
}

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// One request through libcurl; `handle` is reused when given, so that its connection is.
CurlResult Curl(const std::string& url, const std::string& ca_pem = {},
                const std::string& post = {}, CURL* handle = nullptr) {
  // A handle passed in is left open for the caller so later calls reuse its connection; a handle
  // made here is cleaned up here.
  CURL* h = handle ? handle : curl_easy_init();
  CurlResult r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An empty proxy keeps proxy settings from the environment away from loopback requests.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters in a threaded test.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  // With CURL_BLOB_COPY, libcurl keeps its own copy of the PEM.
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  if (!ca_pem.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  if (!post.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.size()));
  }
  r.code = curl_easy_perform(h);
  // The status stays 0 when no response arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  if (!handle) curl_easy_cleanup(h);
  return r;
}

TEST(FakeServer, PlaysScriptedSequencesAndRepeatsTheLastReply) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::vector<int> statuses;
  };
  // The first case makes four requests on three replies, so the last reply, 200, plays twice.
  const std::vector<Case> cases = {
      {"status sequence",
       {Reply::Status(503), Reply::Status(503), Reply::Status(200, "ok")},
       {503, 503, 200, 200}},
      {"401 then 200",
       {Reply::Status(401).Header("WWW-Authenticate", "Bearer"), Reply::Json(200, "{}")},
       {401, 200, 200}},
      {"one reply for every request", {Reply::Status(204)}, {204, 204}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server fake;
    fake.On("GET", "/x", tc.replies);
    RawClient c = Connect(fake);
    for (int want : tc.statuses) {
      ASSERT_TRUE(c.SendRequest("GET", "/x"));
      auto res = c.ReadResponse();
      ASSERT_OK(res);
      EXPECT_EQ(res->status, want);
    }
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), tc.statuses.size());
    // The same peer address for the first and last request shows that all of them used one
    // kept-alive connection.
    EXPECT_EQ(seen.front().peer, seen.back().peer) << "one kept-alive connection";
  }
}

TEST(FakeServer, RecordsEveryRequestAndServesRoutesBySpecificScript) {
  Server fake;
  fake.On("POST", "/items/{id}", Reply::Json(201, R"({"id":"1"})").Header("Location", "/items/1"));
  fake.On("GET", "/items/{id}", Reply::Status(200, "first script"));
  // The second On for the same method and pattern replaces the first script.
  fake.On("GET", "/items/{id}", Reply::Status(200, "replaced script"));
  fake.Handle("GET", "/echo", [](server::Request& req) {
    server::Response res;
    res.body = req.query + "|" + req.headers.Get("x-probe");
    return res;
  });

  RawClient c = Connect(fake);
  ASSERT_TRUE(c.SendRequest("POST", "/items/a%20b?dry=1", R"({"name":"n"})",
                            "Content-Type: application/json\r\nX-Probe: p1\r\n"));
  auto created = c.ReadResponse();
  ASSERT_OK(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(created->headers.Get("Location"), "/items/1");
  EXPECT_EQ(created->body, R"({"id":"1"})");

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/items/7", 200, "replaced script"},
      {"GET", "/echo?a=1&b=2", 200, "a=1&b=2|p2"},
      {"GET", "/unscripted", 404, "404 page not found\n"},
      {"DELETE", "/items/7", 405, "405 method not allowed\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    ASSERT_TRUE(c.SendRequest(tc.method, tc.target, "", "X-Probe: p2\r\n"));
    auto res = c.ReadResponse();
    ASSERT_OK(res);
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
  }

  // One POST plus the four table requests gives five records.
  ASSERT_TRUE(fake.WaitForRequests(5, 1s));
  auto all = fake.Requests();
  ASSERT_EQ(all.size(), 5u);
  const Recorded& post = all[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/items/a%20b?dry=1");
  // The recorded path is decoded (%20 became a space), while target keeps the bytes as sent.
  EXPECT_EQ(post.path, "/items/a b");
  EXPECT_EQ(post.query, "dry=1");
  EXPECT_EQ(post.headers.Get("content-type"), "application/json");
  EXPECT_EQ(post.body, R"({"name":"n"})");
  // Index 3 is the unmatched GET: POST, two GETs, then /unscripted.
  EXPECT_EQ(all[3].path, "/unscripted");
  EXPECT_EQ(fake.Requests("GET", "/items/7").size(), 1u);
  EXPECT_EQ(fake.Requests("DELETE", "/items/7").size(), 1u);
  fake.ClearRequests();
  EXPECT_TRUE(fake.Requests().empty());
  // Nothing new arrives after the clear, so the short wait times out.
  EXPECT_FALSE(fake.WaitForRequests(1, 50ms));
}

TEST(FakeServer, ProducesFaultsACorrectServerNeverDoes) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // empty: a whole response arrives
    std::string body;
  };
  const std::vector<Case> cases = {
      {"dropped", Reply::Dropped(), "connection closed before the response head", ""},
      {"truncated", Reply::Status(200, "0123456789").With(Fault::kTruncate),
       "connection closed after 5 of 10 body bytes", ""},
      {"no content length", Reply::Status(200, "until the end").With(Fault::kNoContentLength), "",
       "until the end"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Server fake;
    fake.On("GET", "/f", tc.reply);
    RawClient c = Connect(fake);
    ASSERT_TRUE(c.SendRequest("GET", "/f"));
    auto res = c.ReadResponse();
    if (tc.error.empty()) {
      ASSERT_OK(res);
      EXPECT_EQ(res->body, tc.body);
      // The body ends only with the close, and no length header was sent.
      EXPECT_FALSE(res->headers.Has("Content-Length"));
    } else {
      ASSERT_THAT(res, tmtest::ErrorTextIs(tc.error));
    }
    // The server ends the connection after each fault.
    EXPECT_TRUE(c.WaitClosed(1s));
  }

  Server fake;
  // A raw reply sends exactly the bytes it writes; ReadUntilClose checks them unchanged.
  fake.On("GET", "/raw", Reply::Raw([](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\nbroken"); }));
  RawClient c = Connect(fake);
  ASSERT_TRUE(c.SendRequest("GET", "/raw"));
  auto raw = c.ReadUntilClose();
  ASSERT_OK(raw);
  EXPECT_EQ(*raw, "HTTP/1.1 200 OK\r\nbroken");
}

TEST(FakeServer, DelaysAnswersAndStopsDuringADelay) {
  auto fake = std::make_unique<Server>();
  fake->On("GET", "/slow", Reply::Status(200, "late").After(150ms));
  // The one-hour delay keeps a request waiting, so the destructor has to cut it short.
  fake->On("GET", "/stuck", Reply::Status(200).After(1h));
  RawClient c = Connect(*fake);
  auto start = Clock::now();
  ASSERT_TRUE(c.SendRequest("GET", "/slow"));
  auto res = c.ReadResponse();
  ASSERT_OK(res);
  EXPECT_GE(Clock::now() - start, 150ms);

  RawClient stuck = Connect(*fake);
  ASSERT_TRUE(stuck.SendRequest("GET", "/stuck"));
  // Two records mean the stuck request has reached its handler and is in its delay.
  ASSERT_TRUE(fake->WaitForRequests(2, 1s));
  start = Clock::now();
  // Destroying the server cancels the delay wait; finishing within 2s shows it did not sit out the
  // hour.
  fake.reset();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(FakeServer, CountsRequestsInFlightUntilTheirAnswerIsMade) {
  Server fake;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fake.Handle("GET", "/held", [released](server::Request&) {
    released.wait();
    server::Response r;
    r.body = "done";
    return r;
  });
  fake.On("GET", "/quick", Reply::Status(200));
  EXPECT_EQ(fake.InFlight(), 0u);

  RawClient held = Connect(fake);
  ASSERT_TRUE(held.SendRequest("GET", "/held"));
  // Once recorded, the /held request is counted in flight.
  ASSERT_TRUE(fake.WaitForRequests(1, 5s));
  RawClient quick = Connect(fake);
  ASSERT_TRUE(quick.SendRequest("GET", "/quick"));
  ASSERT_OK(quick.ReadResponse());
  // The quick request has finished, so only /held is still counted.
  EXPECT_EQ(fake.InFlight(), 1u);

  release.set_value();
  auto res = held.ReadResponse();
  ASSERT_OK(res);
  EXPECT_EQ(res->body, "done");
  // Serve decrements the count before the response goes out, so it is already 0 once the body is
  // read.
  EXPECT_EQ(fake.InFlight(), 0u);
}

TEST(FakeServer, ServesLibcurlOverHttpAndHttps) {
  Server plain;
  plain.On("POST", "/upload", Reply::Status(200, "stored"));
  // 2 << 20 is 2,097,152 bytes.
  const std::string big(2 << 20, 'u');  // large enough for curl to ask "Expect: 100-continue"
  CurlResult up = Curl(plain.Url() + "/upload", {}, big);
  ASSERT_EQ(up.code, CURLE_OK) << curl_easy_strerror(up.code);
  EXPECT_EQ(up.body, "stored");
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].body.size(), big.size());

  Server::Options tls_options;
  tls_options.tls = true;
  Server tls(tls_options);
  // rfind at position 0 checks that the URL starts with the HTTPS prefix.
  ASSERT_EQ(tls.Url().rfind("https://127.0.0.1:", 0), 0u);
  tls.On("GET", "/hello", {Reply::Status(200, "secure"), Reply::Status(200, "again")});
  tls.On("GET", "/cut", Reply::Status(200, "0123456789").With(Fault::kTruncate));
  tls.On("GET", "/drop", Reply::Dropped());

  // One handle for both requests, so libcurl reuses its TLS connection.
  CURL* h = curl_easy_init();
  CurlResult first = Curl(tls.Url() + "/hello", tls.CaPem(), {}, h);
  CurlResult second = Curl(tls.Url() + "/hello", tls.CaPem(), {}, h);
  curl_easy_cleanup(h);
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_EQ(first.body, "secure");
  EXPECT_EQ(second.body, "again");
  auto seen = tls.Requests("GET", "/hello");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer, seen[1].peer) << "one TLS connection relays both requests";

  // A CA unrelated to the server makes verification fail in the first case.
  auto other_ca = TestCa::Create("some other CA");
  ASSERT_OK(other_ca);
  struct Case {
    std::string name, path, ca;
    CURLcode code;
  };
  const std::vector<Case> cases = {
      {"unknown CA", "/hello", other_ca->cert_pem(), CURLE_PEER_FAILED_VERIFICATION},
      {"truncated body", "/cut", tls.CaPem(), CURLE_PARTIAL_FILE},
      {"dropped connection", "/drop", tls.CaPem(), CURLE_GOT_NOTHING},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CurlResult r = Curl(tls.Url() + tc.path, tc.ca);
    EXPECT_EQ(r.code, tc.code) << curl_easy_strerror(r.code);
  }
}

}  // namespace
}  // namespace httpfake
