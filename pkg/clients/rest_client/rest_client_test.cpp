/*
 * Checks how the REST client builds request URLs, decodes replies into targets and reports
 * failures. It runs a local fake HTTP server and drives `Do` through real JSON and HTTP clients. A
 * 2xx reply is decoded only when a target is given and the status carries a body. Other statuses
 * become errors that carry the status and, when the body holds a domain error, that error too. A
 * reply that arrived comes back with the error; a dropped connection leaves no response.
 */
#include "pkg/clients/rest_client/rest_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clients/rest_client/target.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/korvane/domain_error/domain_error.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace rest_client {
namespace {

using httpfake::Reply;

// Builds a new client on each call, so no test shares connection or client state with another.
ClientPtr Plain() {
  return New(json_client::New(
      http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build())));
}

struct Named {
  std::string name;
};
// nlohmann's lookup hook for `Named`: only "name" is read, so the "extra" key in the /one reply is
// tolerated.
void from_json(const nlohmann::json& j, Named& n) { j.at("name").get_to(n.name); }

TEST(RestClientTest, ParametersFormTheQuery) {
  // `Set` then two `Add`s: the expected queries put "a" before "b" although "b" was set first, and
  // keep both "a" values in the order they were added.
  urlx::Values params;
  params.Set("b", "2");
  params.Add("a", "1");
  params.Add("a", "3");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://h/x", "http://h/x?a=1&a=3&b=2"},
      {"http://h/x?keep=1", "http://h/x?keep=1&a=1&a=3&b=2"},  // never a second "?"
      {"http://h/x?", "http://h/x?a=1&a=3&b=2"},
      {"http://h/x?keep=1&", "http://h/x?keep=1&a=1&a=3&b=2"},
  };
  // An existing query is kept and the parameters follow it after a single "&". A trailing "?" or
  // "&" is reused rather than doubled.
  for (const auto& tc : cases) EXPECT_EQ(WithParams(tc.url, params), tc.want);
  // Empty parameters leave the URL exactly as given, with no separator appended.
  EXPECT_EQ(WithParams("http://h/x?keep=1", {}), "http://h/x?keep=1");

  httpfake::Server srv;
  srv.On("GET", "/x", Reply::Status(204));
  auto out = Plain()->Do({.method = "GET", .url = srv.Url() + "/x", .params = params});
  ASSERT_OK(out.err);
  // The server sees the same encoded query, without the leading "?".
  EXPECT_EQ(srv.Requests().at(0).query, "a=1&a=3&b=2");
}

TEST(RestClientTest, DecodesSuccessfulRepliesIntoTheTarget) {
  httpfake::Server srv;
  srv.On("GET", "/one", Reply::Json(200, R"({"name":"n1","extra":1})"));
  srv.On("GET", "/none", Reply::Status(204));
  // A 200 with no body at all, which the target cannot decode.
  srv.On("GET", "/empty", Reply::Status(200));
  srv.On("GET", "/any", Reply::Status(202, "ignored"));

  Named got;
  auto one = Plain()->Do({.method = "GET", .url = srv.Url() + "/one"}, Into(&got));
  ASSERT_OK(one.err);
  EXPECT_EQ(got.name, "n1");
  ASSERT_TRUE(one.response);
  EXPECT_EQ(one.response->status, 200);

  Named untouched{"before"};
  // A 204 carries no body, so the target is not run and the record keeps "before".
  ASSERT_OK(Plain()->Do({.method = "GET", .url = srv.Url() + "/none"}, Into(&untouched)).err);
  EXPECT_EQ(untouched.name, "before");

  auto empty = Plain()->Do({.method = "GET", .url = srv.Url() + "/empty"}, Into(&untouched));
  // An empty 200 body fails in the target, yet the response is still returned.
  EXPECT_THAT(empty.err, tmtest::ErrorHasText("rest parse body failed: "));
  ASSERT_TRUE(empty.response);  // the reply comes back with the error
  EXPECT_EQ(empty.response->status, 200);

  // Without a target, the 202 body "ignored" is never parsed.
  ASSERT_OK(Plain()->Do({.method = "GET", .url = srv.Url() + "/any"}).err);  // no target
}

// A request that changes something and whose accepted answer does not decode may have taken
// effect all the same: the error says so, and a read says nothing of the kind.
TEST(RestClientTest, AnUndecodableAnswerToAChangeSaysItMayHaveTakenEffect) {
  httpfake::Server srv;
  // Every path answers 200 with truncated JSON, so each method below hits a parse failure.
  srv.Fallback([](const server::Request&) { return Reply::Json(200, "{\"name\":"); });
  struct Case {
    std::string method;
    std::string text;
  } cases[] = {
      {"PUT",
       "rest parse body failed: the PUT request was answered with status 200 and may "
       "have taken effect: "},
      {"POST",
       "rest parse body failed: the POST request was answered with status 200 and may "
       "have taken effect: "},
      {"DELETE",
       "rest parse body failed: the DELETE request was answered with status 200 and "
       "may have taken effect: "},
  };
  // `got` is reused across cases; only the error text is checked.
  Named got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto out = Plain()->Do({.method = c.method, .url = srv.Url() + "/x"}, Into(&got));
    EXPECT_THAT(out.err, tmtest::ErrorHasText(c.text));
  }
  auto read = Plain()->Do({.method = "GET", .url = srv.Url() + "/x"}, Into(&got));
  EXPECT_THAT(read.err, tmtest::ErrorHasText("rest parse body failed: "));
  EXPECT_THAT(read.err, ::testing::Not(tmtest::ErrorHasText("may have taken effect")));
}

TEST(RestClientTest, StatusesOutsideSuccessCarryTheServiceError) {
  httpfake::Server srv;
  // A body with domain, code and message renders as "D.C: message" and exposes a domain error
  // node. Without "code", the raw body is shown instead.
  srv.On("GET", "/domain", Reply::Json(404, R"({"domain":"D","code":"C","message":"message"})"));
  srv.On("GET", "/nocode", Reply::Json(500, R"({"domain":"D","message":"m"})"));
  srv.On("GET", "/html", Reply::Status(500, "<html>oops</html>"));
  // 304 counts as a failure too: only 2xx statuses are decoded.
  srv.On("GET", "/redirect", Reply::Status(304));
  struct Case {
    std::string path;
    int status;
    std::string text;
    bool domain;
  } cases[] = {
      {"/domain", 404, "rest request failed: status code returned 404: D.C: message", true},
      {"/nocode", 500,
       R"(rest request failed: status code returned 500: {"domain":"D","message":"m"})", false},
      {"/html", 500, "rest request failed: status code returned 500: <html>oops</html>", false},
      {"/redirect", 304, "rest request failed: status code returned 304: ", false},
  };
  for (const auto& tc : cases) {
    Named target{"before"};
    auto out = Plain()->Do({.method = "GET", .url = srv.Url() + tc.path}, Into(&target));
    EXPECT_EQ(out.err.text(), tc.text);
    ASSERT_TRUE(out.response) << tc.path;
    EXPECT_EQ(out.response->status, tc.status);
    // On a failure status the target is never run.
    EXPECT_EQ(target.name, "before");
    auto* status = core::As<httperr::StatusError>(out.err);
    ASSERT_NE(status, nullptr) << tc.path;
    EXPECT_EQ(status->status(), tc.status);
    // Only the /domain case expects a domain error node in the chain.
    EXPECT_EQ(core::As<domain_error::ErrorNode>(out.err) != nullptr, tc.domain) << tc.path;
  }
}

TEST(RestClientTest, TransportFailureHasNoResponse) {
  httpfake::Server srv;
  srv.On("GET", "/drop", Reply::Dropped());
  auto out = Plain()->Do({.method = "GET", .url = srv.Url() + "/drop"});
  // The transport error is wrapped first by the JSON client and then by the REST client, and no
  // reply exists to return.
  EXPECT_THAT(out.err, tmtest::ErrorHasText("rest request failed: json http request failed: "));
  EXPECT_FALSE(out.response);
}

}  // namespace
}  // namespace rest_client
