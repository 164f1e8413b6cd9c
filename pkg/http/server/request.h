// Request: one HTTP request as a handler sees it, read whole before the handler runs.
#pragma once

#include <map>
#include <string>

#include "pkg/core/context.h"
#include "pkg/http/server/headers.h"

namespace server {

// The cause of a request context that ended because its client went away before its answer
// ("client went away"): a failure that follows from it is the client's doing, not the server's.
extern const core::Error kClientGone;

struct Request {
  std::string method;  // as received, such as "GET"
  std::string target;  // the request target as received, such as "/a%20b/c?x=1"
  std::string path;    // the target's path, percent-decoded, such as "/a b/c"
  std::string query;   // the raw query after "?", without the "?"; empty when there is none
  Headers headers;
  std::string body;
  // The client's address: "ip:port" on TCP ("[ip]:port" for IPv6); on a Unix socket the
  // caller's credentials "uid=<uid>,pid=<pid>" ("@" when the kernel gives none).
  std::string remote_address;

  // Set by the router for a matched route: the route's pattern ("/registrations/{id}") and
  // the values of its path parameters ("id" -> "..."), percent-decoded. Empty otherwise.
  std::string route;
  std::map<std::string, std::string> params;

  // Ends when the server stops or the client goes away, whichever comes first; when the client
  // has gone, its Cause() is kClientGone.
  core::Context ctx;

  // The value of a path parameter, or the empty text.
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

}  // namespace server
