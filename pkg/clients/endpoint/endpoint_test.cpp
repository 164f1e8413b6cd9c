/*
 * Tests Endpoint and Performer against a local fake HTTP server. The checks cover path joining and
 * metric names, query edits, request bodies and headers, and handler order. They also cover
 * default handling of failed statuses, content-type checks, body size and depth limits, refused
 * path segments and the metrics endpoint label. Most tests build endpoints from a root, run
 * PerformRequest, then compare the recorded requests or the error text.
 */
#include "pkg/clients/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/clients/endpoint/response_json.h"
#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/json_converter/parse.h"
#include "pkg/model/errorm/interface.h"
#include "testing/httpfake/fake_server.h"
#include "testing/result_matchers.h"

namespace endpoint {
namespace {

using httpfake::Reply;

// Parses a URL literal the tests know to be valid.
urlx::URL U(const std::string& s) { return *urlx::Parse(s); }

TEST(EndpointTest, JoinsPathsAndNamesAndEditsQueries) {
  struct Case {
    std::string base;
    std::string name;
    std::vector<std::string> segments;
    std::string url, metric;
  };
  // A trailing slash on the base makes no difference, and joining drops an existing query. Each
  // segment is escaped as a single segment, so spaces, '?', '#', '/' and dots never reshape the
  // path. The metric name is instead the cleaned path join: {"a/../b", "./c//"} gives "b/c".
  const Case cases[] = {
      {"http://h/api", "", {"x", "tasks"}, "http://h/api/x/tasks", "x/tasks"},
      {"http://h/api/", "", {"x", "tasks"}, "http://h/api/x/tasks", "x/tasks"},
      {"http://h/api?keep=no", "", {"tasks"}, "http://h/api/tasks", "tasks"},
      {"http://h/api/v1",
       "*",
       {"tenants", "1b7f e?#"},
       "http://h/api/v1/tenants/1b7f%20e%3F%23",
       "*"},
      // Each segment stays one: slashes and dot segments inside it are escaped, not followed.
      {"http://h", "", {"a/../b", "./c//"}, "http://h/a%2F..%2Fb/.%2Fc%2F%2F", "b/c"},
      {"http://h/api", "", {"/abs"}, "http://h/api/%2Fabs", "/abs"},
      {"http://h/api", "*", {"../../x"}, "http://h/api/..%2F..%2Fx", "*"},
  };
  for (const auto& c : cases) {
    Endpoint base(httpc::Client(), U(c.base));
    Endpoint e = c.name.empty() ? base.WithJoinedPath(c.segments)
                                : base.WithJoinedNamedPath(c.name, c.segments);
    EXPECT_EQ(e.URL().String(), c.url) << c.base;
    EXPECT_EQ(e.Name(), c.metric) << c.base;
    EXPECT_EQ(base.URL().String(), c.base);  // the receiver is unchanged
  }
  // Named joins build the metric name from the names while the URL gets the real values.
  Endpoint named = Endpoint(httpc::Client(), U("http://h/api"))
                       .WithJoinedNamedPath("tenants", {"tenants"})
                       .WithJoinedNamedPath("*", {"42"});
  EXPECT_EQ(named.Name(), "tenants/*");
  EXPECT_EQ(named.URL().path, "/api/tenants/42");

  Endpoint q = Endpoint(httpc::Client(), U("http://h/p?a=1&b=2&b=3"));
  // Setting a key to no values removes it.
  EXPECT_EQ(q.WithQueryParameter("b", {}).URL().raw_query, "a=1");
  // New values follow the existing pairs with form escaping: a space becomes '+' and '&' becomes
  // %26.
  EXPECT_EQ(q.WithQueryParameter("c", {"x y", "&"}).URL().raw_query, "a=1&b=2&b=3&c=x+y&c=%26");
}

struct Item {
  std::string name;
  int count = 0;
};
// at() throws on a missing key, so a reply without "name" or "count" fails the decoding instead of
// leaving zero values.
void from_json(const nlohmann::json& j, Item& i) {
  j.at("name").get_to(i.name);
  j.at("count").get_to(i.count);
}

TEST(EndpointTest, PerformsCallsThroughHandlers) {
  httpfake::Server srv;
  // /api/items echoes the method as "name" and the body's byte count as "count". /api/missing
  // sends a domain error without Content-Type, /api/gone an HTML 404, and anything else a plain
  // 200.
  srv.Fallback([](const server::Request& r) {
    if (r.target == "/api/items") {
      return Reply::Status(200, "{\"name\":\"" + r.method +
                                    "\",\"count\":" + std::to_string(r.body.size()) + "}")
          .Header("Content-Type", "application/json; charset=utf-8");
    }
    if (r.target == "/api/missing") {
      return Reply::Status(
          404,
          R"({"domain":"ZarnVeltConnector","code":"RegistrationNotFound","message":"no such"})");
    }
    if (r.target == "/api/gone") {
      return Reply::Status(404, "<html>no</html>").Header("Content-Type", "text/html");
    }
    return Reply::Status(200, "plain");
  });
  auto ctx = core::Context::Background();
  Endpoint root(httpc::ClientBuilder(clocking::Real()).Build(), U(srv.Url() + "/api"));

  Item got;
  core::Error err = root.WithJoinedPath({"items"})
                        .With("POST")
                        .RequestBodyJSON({{"k", "v"}})
                        .Case({200, 201})
                        .Then({ResponseBodyJSON(&got)})
                        .PerformRequest(ctx);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(got.name, "POST");
  // 9 is the length of {"k":"v"}.
  EXPECT_EQ(got.count, 9);
  auto sent = srv.Requests().back();
  EXPECT_EQ(sent.body, "{\"k\":\"v\"}");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");

  // The ordered body keeps insertion order (the plain one would sort "a" first), and the
  // last body given replaces an earlier one.
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = {{"y", true}, {"b", nullptr}};
  err = root.WithJoinedPath({"items"})
            .With("PUT")
            .RequestBodyJSON({{"k", "v"}})
            .RequestBodyOrderedJSON(ordered)
            .Case({200})
            .Then({ResponseBodyJSON(&got)})
            .PerformRequest(ctx);
  ASSERT_FALSE(err) << err.text();
  sent = srv.Requests().back();
  EXPECT_EQ(sent.body, R"({"z":1,"a":{"y":true,"b":null}})");
  EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
  // The reverse order: the plain body, given last, is the one sent.
  err = root.WithJoinedPath({"items"})
            .With("PUT")
            .RequestBodyOrderedJSON(ordered)
            .RequestBodyJSON({{"k", "v"}})
            .Case({200})
            .Then({ResponseBodyJSON(&got)})
            .PerformRequest(ctx);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(srv.Requests().back().body, "{\"k\":\"v\"}");

  // Without a body the Content-Type header is still sent, empty.
  err = root.WithJoinedPath({"plain"}).With("GET").PerformRequest(ctx);
  // No case covers 200, so the default handler reports it as an unexpected status.
  EXPECT_TRUE(httperr::Is(err, httperr::UnexpectedStatus(200))) << err.text();
  EXPECT_EQ(err.text(), "unexpected http status 200");
  sent = srv.Requests().back();
  EXPECT_TRUE(sent.headers.Has("Content-Type"));
  EXPECT_EQ(sent.headers.Get("Content-Type"), "");

  // An HTML body is not a domain error, so the 404 stays a plain unexpected-status error that
  // still carries its code.
  err = root.WithJoinedPath({"gone"}).With("GET").PerformRequest(ctx);
  EXPECT_TRUE(httperr::Is(err, httperr::UnexpectedStatus(404)));
  EXPECT_FALSE(httperr::Is(err, httperr::UnexpectedStatus(500)));
  EXPECT_EQ(httperr::StatusOf(err), 404);

  // A domain error in the body of a failed call comes back wrapped in its status.
  err = root.WithJoinedPath({"missing"}).With("GET").PerformRequest(ctx);
  // UnexpectedStatus reads the body without checking Content-Type, which this reply lacks.
  ASSERT_THAT(err, tmtest::HasStatus(404));
  EXPECT_FALSE(httperr::Is(err, httperr::UnexpectedStatus(404)));
  errorm::ErrorPtr rec = errorm::Get(err);
  ASSERT_TRUE(rec) << err.text();
  EXPECT_EQ(rec->code, "RegistrationNotFound");
  EXPECT_EQ(err.text().rfind("http status 404: ", 0), 0u) << err.text();

  // Handlers run in order; the first error ends the call.
  std::vector<int> ran;
  err = root.WithJoinedPath({"plain"})
            .With("GET")
            .Case({200})
            .Then({[&](httpc::Response&) {
                     ran.push_back(1);
                     return core::New("first fails");
                   },
                   [&](httpc::Response&) {
                     ran.push_back(2);
                     return core::Error();
                   }})
            .PerformRequest(ctx);
  EXPECT_EQ(err.text(), "first fails");
  EXPECT_EQ(ran, std::vector<int>{1});
}

TEST(EndpointTest, ExpectContentTypeComparesExactly) {
  struct Case {
    const char* content_type;  // nullptr: no header
    bool accepted;
  };
  // The media type compares case-insensitively and quotes around the charset are dropped, but the
  // charset value must match exactly.
  const Case cases[] = {
      {nullptr, true},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON; charset=\"utf-8\"", true},
      {"text/html", false},
      {"application/json; charset=iso-8859-1", false},
      {"application/json; charset=UTF-8", false},
  };
  auto check = ExpectContentType("application/json", "utf-8");
  for (const auto& c : cases) {
    httpc::Response r;
    r.status = 200;
    r.request = httpc::NewRequest(core::Context::Background(), "GET", "http://h/x");
    if (c.content_type) r.header.Set("Content-Type", c.content_type);
    core::Error err = check(r);
    EXPECT_EQ(!err, c.accepted) << (c.content_type ? c.content_type : "(none)");
  }
  httpc::Response r;
  r.status = 200;
  r.request = httpc::NewRequest(core::Context::Background(), "GET", "http://h/x");
  r.header.Set("Content-Type", "text/html");
  EXPECT_EQ(check(r).text(),
            "unexpected content type \"text/html\" in response with status 200 to GET http://h/x");
  // The message quotes the header value with the tab and the raw byte escaped.
  r.header.Set("Content-Type", "text/html;\tcharset=\xe9");  // shown with Go's escapes
  EXPECT_EQ(check(r).text(), R"(unexpected content type "text/html;\tcharset=\xe9" in response)"
                             " with status 200 to GET http://h/x");
  // Without a slash the parser fails, and its error is wrapped instead of a mismatch being
  // reported.
  r.header.Set("Content-Type", "nonsense");
  EXPECT_EQ(check(r).text(),
            "failed to parse Content-Type: mime: expected slash after first token");
}

// A wrapped status error matches only the same status over the same cause object, even through
// further wrapping. A fresh error with equal text does not match, nor does the bare unexpected
// status.
TEST(EndpointTest, StatusErrorsMatchByValue) {
  core::Error cause = core::New("domain failure");
  core::Error wrapped = httperr::Wrap(404, cause);
  EXPECT_EQ(wrapped.text(), "http status 404: domain failure");
  EXPECT_TRUE(core::Is(wrapped, cause));
  EXPECT_TRUE(httperr::Is(core::Wrap(wrapped, "failed to get tenant"), httperr::Wrap(404, cause)));
  EXPECT_FALSE(httperr::Is(wrapped, httperr::Wrap(409, cause)));
  EXPECT_FALSE(httperr::Is(wrapped, httperr::Wrap(404, core::New("domain failure"))));
  EXPECT_FALSE(httperr::Is(wrapped, httperr::UnexpectedStatus(404)));
}

TEST(EndpointTest, BodiesForDecodingAreBounded) {
  // 80000 nested arrays exceed the 512-level depth limit while staying far below the size limit.
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');  // 160 KB
  const std::string domain_error = R"({"domain":"D","code":"C","message":")";
  // A domain error of exactly 1 MiB, and one a byte longer.
  const std::string fits =
      domain_error + std::string(json_converter::kMaxBytes - domain_error.size() - 2, 'm') + "\"}";
  // `fits` is prefix + filler + two closing characters, exactly kMaxBytes long. `too_big` carries
  // a full kMaxBytes of filler on top of the prefix.
  const std::string too_big = domain_error + std::string(json_converter::kMaxBytes, 'm') + "\"}";
  httpfake::Server srv;
  srv.Fallback([&](const server::Request& r) {
    std::string body;
    if (r.target.ends_with("/deep")) body = deep;
    if (r.target.ends_with("/fits")) body = fits;
    if (r.target.ends_with("/too_big")) body = too_big;
    // Paths under /api/ok answer 200 and the /api/fail ones 404.
    return Reply::Json(r.target.rfind("/api/ok", 0) == 0 ? 200 : 404, std::move(body));
  });
  auto ctx = core::Context::Background();
  Endpoint root(httpc::ClientBuilder(clocking::Real()).Build(), U(srv.Url() + "/api"));

  core::Error err = root.WithJoinedPath({"fail", "fits"}).With("GET").PerformRequest(ctx);
  EXPECT_EQ(httperr::StatusOf(err), 404);
  ASSERT_TRUE(errorm::Get(err)) << err.text();
  // Bodies beyond the limits yield no domain error, so the default handler leaves a plain
  // unexpected 404.
  for (const char* name : {"deep", "too_big"}) {
    err = root.WithJoinedPath({"fail", name}).With("GET").PerformRequest(ctx);
    EXPECT_TRUE(httperr::Is(err, httperr::UnexpectedStatus(404))) << name << ": " << err.text();
  }

  // On a 200 the same bodies go through ReadResponseJSON, where the limit that was hit appears in
  // the error text.
  const std::pair<std::string, std::string> decoded[] = {
      {"fits", ""},
      {"too_big", "failed to decode response body: body exceeds 1048576 bytes"},
      {"deep", "failed to decode response body: JSON text nests deeper than 512 levels"},
  };
  for (const auto& [name, want] : decoded) {
    nlohmann::json got;
    err = root.WithJoinedPath({"ok", name})
              .With("GET")
              .Case({200})
              .Then({ResponseBodyJSON(&got)})
              .PerformRequest(ctx);
    EXPECT_EQ(err.text(), want) << name;
  }
}

TEST(EndpointTest, RefusedPathSegmentFailsTheCallBeforeSending) {
  httpfake::Server srv;
  Endpoint credentials = Endpoint(httpc::ClientBuilder(clocking::Real()).Build(),
                                  U(srv.Url() + "/api/credentials_store"))
                             .WithJoinedPath({"v3", "credentials"});
  // Each refused segment leaves the URL as it was. The stored error then fails the call before any
  // request, so the server records none.
  for (const std::string id : {"..", ".", ""}) {
    Endpoint one = credentials.WithJoinedNamedPath("*", {id});
    EXPECT_EQ(one.URL().path, "/api/credentials_store/v3/credentials") << id;
    core::Error err = one.WithQueryParameter("include_secret", {"true"})
                          .With("GET")
                          .PerformRequest(core::Context::Background());
    EXPECT_EQ(err.text(), "failed to create http request: invalid path segment \"" + id + "\"");
  }
  EXPECT_TRUE(srv.Requests().empty());
}

TEST(EndpointTest, MetricsLabelEachEndpointByName) {
  httpfake::Server srv;
  srv.Fallback([](const server::Request&) { return Reply(); });
  auto m = endpointmetrics::New({"", "task-manager"});
  // The client middleware records metrics labelled from the request context. The wrap fills that
  // context with the endpoint's name when the call starts, after both named joins.
  httpc::Client http = httpc::ClientBuilder(clocking::Real())
                           .WithMiddlewares({endpointmetrics::NewMiddleware(m)})
                           .Build();
  Endpoint root =
      Endpoint(http, U(srv.Url() + "/api")).WithWrap(endpointmetrics::NewEndpointWrap());
  core::Error err = root.WithJoinedNamedPath("tasks", {"tasks"})
                        .WithJoinedNamedPath("*", {"123"})
                        .With("GET")
                        .Case({200})
                        .Then({})
                        .PerformRequest(core::Context::Background());
  ASSERT_FALSE(err) << err.text();
  bool found = false;
  for (const auto& fam : m.Collector()->Collect()) {
    if (fam.name != "http_requests_total") continue;
    for (const auto& metric : fam.metric) {
      for (const auto& l : metric.label) {
        if (l.name == "endpoint") {
          // The label is the joined metric name, not the URL path /api/tasks/123.
          EXPECT_EQ(l.value, "tasks/*");
          found = true;
        }
      }
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace endpoint
