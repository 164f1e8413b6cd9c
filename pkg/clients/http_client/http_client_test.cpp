#include "pkg/clients/http_client/http_client.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"

namespace http_client {
namespace {

using httpfake::Reply;

httpc::Client Plain() { return httpc::ClientBuilder(clocking::Real()).Build(); }

TEST(HttpClientTest, EveryStatusIsAnAnswerWithItsHeadersAndBody) {
  httpfake::Server srv;
  srv.On("GET", "/ok", Reply::Status(200, "fine").Header("X-Tag", "a"));
  srv.On("GET", "/missing", Reply::Status(404, "nope"));
  srv.On("POST", "/broken", Reply::Status(503, "down"));
  ClientPtr c = NewFromHTTPClient(Plain());
  struct Case {
    std::string method, path;
    StatusCode status;
    std::string body;
  } cases[] = {{"GET", "/ok", 200, "fine"},
               {"GET", "/missing", 404, "nope"},
               {"POST", "/broken", 503, "down"}};
  for (const auto& tc : cases) {
    auto r = c->Do({.method = tc.method, .url = srv.Url() + tc.path, .body = "payload"});
    ASSERT_OK(r);
    EXPECT_EQ(r->status, tc.status) << tc.path;
    EXPECT_EQ(r->body, tc.body) << tc.path;
    EXPECT_EQ(r->body_stream, nullptr);
  }
  auto ok = c->Do({.method = "GET", .url = srv.Url() + "/ok"});
  ASSERT_OK(ok);
  EXPECT_EQ(ok->header.Get("X-Tag"), "a");
  EXPECT_EQ(srv.Requests("POST", "/broken").at(0).body, "payload");
}

TEST(HttpClientTest, UserAgentGoesOnlyOnRequestsWithoutOne) {
  httpfake::Server srv;
  srv.On("GET", "/", Reply::Status(204));
  ClientPtr with_agent = New(Plain(), "tethermill/1.2.3+4", false);
  ClientPtr without = NewFromHTTPClient(Plain());

  ASSERT_OK(with_agent->Do({.method = "GET", .url = srv.Url() + "/"}));
  httpc::Header own;
  own.Set("User-Agent", "caller/2");
  ASSERT_OK(with_agent->Do({.method = "GET", .url = srv.Url() + "/", .header = own}));
  ASSERT_OK(without->Do({.method = "GET", .url = srv.Url() + "/"}));

  auto sent = srv.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].headers.Values("User-Agent"), std::vector<std::string>{"tethermill/1.2.3+4"});
  EXPECT_EQ(sent[1].headers.Values("User-Agent"), std::vector<std::string>{"caller/2"});
  EXPECT_FALSE(sent[2].headers.Has("User-Agent"));
}

TEST(HttpClientTest, StreamIsLeftOpenForTheCaller) {
  httpfake::Server srv;
  srv.On("GET", "/big", Reply::Status(200, std::string(100000, 'z')));
  ClientPtr c = NewFromHTTPClient(Plain());
  auto r = c->Do({.method = "GET", .url = srv.Url() + "/big", .stream = true});
  ASSERT_OK(r);
  ASSERT_NE(r->body_stream, nullptr);
  EXPECT_TRUE(r->body.empty());
  auto all = httpc::ReadAll(*r->body_stream);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 100000u);
  EXPECT_OK(r->Close());
  EXPECT_EQ(r->body_stream, nullptr);
  EXPECT_OK(r->Close());  // nothing held any more
}

TEST(HttpClientTest, FailuresBeforeAndDuringTheExchange) {
  httpfake::Server srv;
  srv.On("GET", "/cut",
         Reply::Status(200, std::string(1000, 'x')).With(httpfake::Fault::kTruncate));
  srv.On("GET", "/drop", Reply::Dropped());
  ClientPtr c = NewFromHTTPClient(Plain());

  EXPECT_THAT(c->Do({.method = "GE T", .url = srv.Url()}),
              tmtest::ErrorHasText("building HTTP request failed: invalid method"));
  EXPECT_THAT(c->Do({.method = "GET", .url = "http://h/a\nb"}),
              tmtest::ErrorHasText("building HTTP request failed: "));
  EXPECT_THAT(c->Do({.method = "GET", .url = srv.Url() + "/cut"}),
              tmtest::ErrorHasText("reading response body failed: "));
  auto dropped = c->Do({.method = "GET", .url = srv.Url() + "/drop"});
  ASSERT_THAT(dropped, tmtest::ErrorTextIs(
                           ::testing::Not(::testing::HasSubstr("reading response body failed"))));
  EXPECT_EQ(srv.Requests().size(), 2u);  // nothing was sent for the two bad requests
}

TEST(HttpClientTest, LogsRequestAndReplyOnlyWhenSwitchedOn) {
  httpfake::Server srv;
  srv.On("GET", "/", Reply::Status(202));
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  ASSERT_OK(
      NewFromHTTPClient(Plain())->Do({.context = ctx, .method = "GET", .url = srv.Url() + "/"}));
  EXPECT_TRUE(logs.Messages().empty());

  ASSERT_OK(New(Plain(), "", true)->Do({.context = ctx, .method = "GET", .url = srv.Url() + "/"}));
  auto reply = logs.Find("HTTP response", "http_client");
  ASSERT_TRUE(reply);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*reply, "status"), "202");
  EXPECT_TRUE(logs.Has("http_client", "HTTP request"));
}

// An address may carry user information; its password goes into no log line and no error
// text, where the address shows with "xxxxx" in its place.
TEST(HttpClientTest, PasswordOfTheAddressStaysOutOfLogsAndErrors) {
  httpfake::Server srv;
  srv.On("GET", "/", Reply::Status(200));
  srv.On("GET", "/drop", Reply::Dropped());
  const std::string host = srv.Url().substr(std::string("http://").size());
  const std::string base = "http://admin:s3cret-pw@" + host;
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  ClientPtr c = New(Plain(), "", true);

  ASSERT_OK(c->Do({.context = ctx, .method = "GET", .url = base + "/"}));
  std::vector<core::Error> errors = {
      c->Do({.context = ctx, .method = "GET", .url = base + "/drop"}).error(),
      c->Do({.context = ctx, .method = "GET", .url = "http://admin:s3cret-pw@bad host/"}).error(),
  };
  auto reply = logs.Find("HTTP response", "http_client");
  ASSERT_TRUE(reply);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*reply, "url"), "\"http://admin:xxxxx@" + host + "/\"");
  EXPECT_EQ(logs.Text().find("s3cret-pw"), std::string::npos) << logs.Text();
  for (const core::Error& err : errors) {
    ASSERT_THAT(err, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr("s3cret-pw"))));
    EXPECT_NE(err.text().find("admin:xxxxx@"), std::string::npos) << err.text();
  }
}

TEST(HTTPErrorTest, CarriesTheStatusOverItsCause) {
  const core::Error cause = core::New("D.C: message");
  core::Error err = WrapError(404, cause);
  EXPECT_EQ(err.text(), "status code returned 404: D.C: message");
  EXPECT_TRUE(core::Is(err, cause));
  ASSERT_NE(core::As<httperr::StatusError>(err), nullptr);
  EXPECT_EQ(core::As<httperr::StatusError>(err)->status(), 404);
  EXPECT_TRUE(IsSuccess(200));
  EXPECT_TRUE(IsSuccess(299));
  EXPECT_FALSE(IsSuccess(199));
  EXPECT_FALSE(IsSuccess(300));
}

}  // namespace
}  // namespace http_client
