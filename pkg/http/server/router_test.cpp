/*
 * Tests Router by calling the handler from ToHandler directly, with Requests that carry only a
 * method and a target. One table checks status, body, and the recorded route over matches, 404s,
 * and 405s. Further tests check the Allow list, the nesting of middlewares and their absence on
 * unmatched requests, the snapshot taken by ToHandler, and the rejection of malformed patterns.
 * Answer builds a status-200 response with the given body.
 */
#include "pkg/http/server/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace server {
namespace {

Response Answer(std::string text) {
  Response r;
  r.body = std::move(text);
  return r;
}

Router TestRouter() {
  Router r;
  r.Handle("GET", "/", [](Request&) { return Answer("root"); });
  r.Handle("GET", "/readiness", [](Request&) { return Answer("ready"); });
  r.Handle("GET", "/registrations/{id}",
           [](Request& req) { return Answer("get " + req.Param("id")); });
  r.Handle("DELETE", "/registrations/{id}",
           [](Request& req) { return Answer("del " + req.Param("id")); });
  r.Handle("PATCH", "/registrations/{id}",
           [](Request& req) { return Answer("patch " + req.Param("id")); });
  r.Handle("GET", "/a/{x}/b/{y}",
           [](Request& req) { return Answer(req.Param("x") + "," + req.Param("y")); });
  // This route comes after "/a/{x}/b/{y}", which matches every path it would, so it is never
  // reached: the first match wins.
  r.Handle("GET", "/a/fixed/b/{y}", [](Request&) { return Answer("never: the route above wins"); });
  return r;
}

TEST(Router, DispatchesByMethodAndPattern) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string route;
  };
  // Queries and an absolute-form target still route by path, and "%2F" inside a segment decodes
  // into the parameter. A trailing slash, an extra segment, a change of case, a bad escape, or "*"
  // gives 404. A known path with another method, even "get" in lower case, gives 405. An empty
  // expected route means req.route was never set.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "root", "/"},
      {"GET", "/readiness", 200, "ready", "/readiness"},
      {"GET", "/readiness?verbose=1", 200, "ready", "/readiness"},
      {"GET", "http://host:80/readiness", 200, "ready", "/readiness"},
      {"GET", "/registrations/42", 200, "get 42", "/registrations/{id}"},
      {"DELETE", "/registrations/42?force=1", 200, "del 42", "/registrations/{id}"},
      {"PATCH", "/registrations/a%2Fb", 200, "patch a/b", "/registrations/{id}"},
      {"GET", "/a/fixed/b/2", 200, "fixed,2", "/a/{x}/b/{y}"},
      {"GET", "/registrations%2F42", 404, "404 page not found\n", ""},
      {"GET", "/readiness/", 404, "404 page not found\n", ""},
      {"GET", "/registrations/", 404, "404 page not found\n", ""},
      {"GET", "/registrations/1/2", 404, "404 page not found\n", ""},
      {"GET", "/Readiness", 404, "404 page not found\n", ""},
      {"GET", "/bad%zzescape", 404, "404 page not found\n", ""},
      {"GET", "*", 404, "404 page not found\n", ""},
      {"POST", "/readiness", 405, "405 method not allowed\n", ""},
      {"HEAD", "/readiness", 405, "405 method not allowed\n", ""},
      {"get", "/readiness", 405, "405 method not allowed\n", ""},
  };
  Handler h = TestRouter().ToHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A fresh Request for each case keeps a route set by an earlier case from leaking into the
    // next check.
    Request req;
    req.method = c.method;
    req.target = c.target;
    Response res = h(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(req.route, c.route);
  }
}

TEST(Router, MethodNotAllowedListsTheAllowedMethods) {
  Request req;
  req.method = "POST";
  req.target = "/registrations/7";
  Response res = TestRouter().ToHandler()(req);
  EXPECT_EQ(res.status, 405);
  // Three routes share this path, and each method is listed once, in the order the routes were
  // added.
  EXPECT_EQ(res.headers.Get("allow"), "GET, DELETE, PATCH");
}

TEST(Router, MiddlewaresWrapMatchedRoutesOnlyFirstOutermost) {
  std::vector<std::string> trace;
  // Each tag records its entry, with the route already on the request, and its exit. It also
  // appends its name to X-Seen, so the handler sees the order of wrapping: "outerinner".
  auto tag = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& req) {
        trace.push_back(name + ">" + req.route);
        req.headers.Set("X-Seen", req.headers.Get("X-Seen") + name);
        Response res = next(req);
        trace.push_back("<" + name);
        return res;
      };
    };
  };
  Router r;
  r.Use(tag("outer"));
  r.Use(tag("inner"));
  r.Handle("GET", "/items/{id}", [&trace](Request& req) {
    trace.push_back("handler " + req.headers.Get("x-seen"));
    return Answer("ok");
  });
  Handler h = r.ToHandler();

  Request hit;
  hit.method = "GET";
  hit.target = "/items/1";
  EXPECT_EQ(h(hit).status, 200);
  // Entries come outer first and exits inner first, as for nested calls.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>/items/{id}", "inner>/items/{id}",
                                             "handler outerinner", "<inner", "<outer"}));

  trace.clear();
  // GET "/nothing" gives 404 and PUT "/items/1" gives 405; neither may leave a trace.
  for (std::string method : {"GET", "PUT"}) {
    Request miss;
    miss.method = method;
    miss.target = method == "GET" ? "/nothing" : "/items/1";
    EXPECT_NE(h(miss).status, 200);
  }
  EXPECT_TRUE(trace.empty()) << "404 and 405 must not pass through the middlewares";
}

TEST(Router, SnapshotIsNotChangedByLaterRoutes) {
  Router r;
  r.Handle("GET", "/one", [](Request&) { return Answer("1"); });
  // The handler is taken before "/two" exists, so it must keep answering 404 for it, while a new
  // ToHandler sees the route.
  Handler h = r.ToHandler();
  r.Handle("GET", "/two", [](Request&) { return Answer("2"); });
  Request req;
  req.method = "GET";
  req.target = "/two";
  EXPECT_EQ(h(req).status, 404);
  EXPECT_EQ(r.ToHandler()(req).status, 200);
}

TEST(Router, MalformedPatternsAreProgrammingFaults) {
  // "" and "relative" fail the leading-slash check. "/a/{" and "/a/x{id}" have braces that do not
  // form a whole segment. "/{}" is too short to be a parameter.
  for (std::string pattern : {"", "relative", "/a/{", "/a/x{id}", "/{}"}) {
    SCOPED_TRACE(pattern);
    Router r;
    EXPECT_THROW(r.Handle("GET", pattern, [](Request&) { return Response(); }), std::logic_error);
  }
}

}  // namespace
}  // namespace server
