/*
 * Dispatches requests by comparing path segments with route patterns. Handle splits each pattern
 * at "/" and checks its parameters once. ToHandler copies the routes, wraps each route's handler
 * in the middleware chain, and returns a closure over that copy. Per request, the closure splits
 * the still-encoded path, decodes each segment, and tries the routes in order. Routes that match
 * the path but not the method are collected, to build the 405 answer's Allow header.
 */
#include "pkg/http/server/router.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "pkg/http/server/target.h"

namespace server {

namespace {

// "/a/{b}" -> {"a", "{b}"}; "/" -> {""}.
std::vector<std::string_view> Split(std::string_view path) {
  // Callers must pass a path that starts with "/". A trailing slash gives an empty last segment:
  // "/readiness/" becomes {"readiness", ""} and so does not match "/readiness".
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Requiring more than two characters keeps "{}" from being a parameter; Handle then rejects it
// because it holds braces.
bool IsParam(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Matches the encoded path segments against a route; fills `params` on success.
bool Match(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
           std::map<std::string, std::string>& params) {
  // Segment counts must be equal, so "/registrations/1/2" (three segments) never matches
  // "/registrations/{id}".
  if (pattern.size() != path.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Decoding happens after splitting, so "%2F" stays within its segment. "a%2Fb" becomes the
    // value "a/b", while "/registrations%2F42" is one segment unequal to "registrations". An
    // invalid escape fails the match.
    std::optional<std::string> decoded = PercentDecode(path[i]);
    if (!decoded) return false;
    if (IsParam(pattern[i])) {
      if (decoded->empty()) return false;
      // The parameter's name is the text between the braces. If a pattern repeats a name, the
      // later segment's value wins.
      found[pattern[i].substr(1, pattern[i].size() - 2)] = std::move(*decoded);
    } else if (*decoded != pattern[i]) {
      return false;
    }
  }
  // Values are gathered in `found`, so a match that fails halfway leaves `params` untouched.
  params = std::move(found);
  return true;
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must start with /: " + pattern);
  }
  Route route{std::move(method), pattern, {}, std::move(handler)};
  for (std::string_view seg : Split(pattern)) {
    // A segment with any brace must be exactly "{name}", so "/a/{" and "/a/x{id}" throw. Literal
    // segments are stored unencoded, because they are compared with decoded path segments.
    bool braces = seg.find_first_of("{}") != std::string_view::npos;
    if (braces && !IsParam(seg)) {
      throw std::logic_error("malformed parameter in route pattern: " + pattern);
    }
    route.segments.emplace_back(seg);
  }
  routes_.push_back(std::move(route));
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void Router::Otherwise(Handler handler) { otherwise_ = std::move(handler); }

Handler Router::ToHandler() const {
  // The shared copy makes the handler independent of later Handle and Use calls, and lets copies
  // of the handler share one table. The middlewares wrap each route here, once. `otherwise` is
  // captured unwrapped.
  auto table = std::make_shared<std::vector<Route>>(routes_);
  for (Route& r : *table) r.handler = Chain(middlewares_, std::move(r.handler));
  return [table, otherwise = otherwise_](Request& req) -> Response {
    // A target whose path does not start with "/", such as "*", never reaches Split.
    std::string_view raw = RawPath(req.target);
    if (raw.empty() || raw.front() != '/') {
      return otherwise ? otherwise(req) : Response::Text(404, "404 page not found\n");
    }
    std::vector<std::string_view> path = Split(raw);
    std::vector<std::string_view> allowed;
    std::map<std::string, std::string> params;
    for (const Route& route : *table) {
      if (!Match(route.segments, path, params)) continue;
      // Methods are compared exactly: "get" and "HEAD" do not match a "GET" route and lead to 405.
      if (route.method != req.method) {
        // Each method appears once, in route order: three routes on "/registrations/{id}" give
        // "GET, DELETE, PATCH".
        if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end()) {
          allowed.push_back(route.method);
        }
        continue;
      }
      // These are set before the wrapped handler runs, so the middlewares already see the matched
      // route.
      req.route = route.pattern;
      req.params = std::move(params);
      return route.handler(req);
    }
    // When set, `otherwise` takes both the 404 and the 405 cases, and no Allow header is added.
    if (otherwise) return otherwise(req);
    if (allowed.empty()) return Response::Text(404, "404 page not found\n");
    Response res = Response::Text(405, "405 method not allowed\n");
    std::string allow;
    for (std::string_view m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    res.headers.Set("Allow", allow);
    return res;
  };
}

}  // namespace server
