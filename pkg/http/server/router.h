// Router: dispatches requests by method and path pattern.
//
//   server::Router r;
//   r.Use(requestIdMiddleware);                      // first Use is outermost
//   r.Handle("GET", "/registrations/{id}", handler); // req.Param("id")
//   server::Handler h = r.ToHandler();
//
// Routes are tried in the order they were added; the first whose pattern matches the path
// and whose method equals the request's answers. A path that no route matches is answered
// 404, a path that matches only with other methods 405 with an "Allow" header; these answers
// do not pass through the middlewares, which wrap matched routes only.
#pragma once

#include <string>
#include <vector>

#include "pkg/http/server/handler.h"

namespace server {

class Router {
 public:
  // `pattern` is an absolute path whose segments are literal texts or parameters "{name}",
  // each parameter matching one non-empty segment. A malformed pattern is a programming
  // fault (std::logic_error).
  void Handle(std::string method, std::string pattern, Handler handler);
  void Use(Middleware middleware);
  // Requests that no route takes go to `handler` instead of the 404 and 405 answers; like
  // those, they do not pass through the middlewares.
  void Otherwise(Handler handler);

  // A handler over a snapshot of the routes and middlewares; later changes do not affect it.
  Handler ToHandler() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::vector<Middleware> middlewares_;
  Handler otherwise_;
};

}  // namespace server
