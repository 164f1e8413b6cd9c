// The request-logging middleware: three lines per request on the structured logger, all at one
// level: "request accepted" (method, uri, peer, user-agent), "response started" (status-code)
// and "response finished" (duration). When the request carries "X-Request-ID", every line has
// the field "request" with it, and so do the lines the handlers write with the logger they
// find in the request's context. Headers and bodies are logged only when an option asks for
// them; credential header values are masked even then.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "pkg/http/server/handler.h"
#include "pkg/logcore/level.h"
#include "pkg/logcore/logger.h"

namespace mwlog {

using RequestPredicate = std::function<bool(const server::Request&)>;
using ResponsePredicate = std::function<bool(const server::Request&, int status)>;

struct Opts {
  std::function<logcore::Level(const server::Request&)> level;
  RequestPredicate request_body;
  std::size_t request_body_limit = 65536;
  RequestPredicate request_headers;
  ResponsePredicate response_body;
  std::size_t response_body_limit = 65536;
  ResponsePredicate response_headers;
};

using Option = std::function<void(Opts&)>;

// The defaults: every request at info, no headers, no bodies.
Opts DefaultOpts();

// Every request at `level`.
std::function<logcore::Level(const server::Request&)> FixedLevel(logcore::Level level);

Option WithRequestHeaders(RequestPredicate p);
Option WithRequestBody(RequestPredicate p);
Option WithResponseHeaders(ResponsePredicate p);
Option WithResponseBody(ResponsePredicate p);

// `logger` writes the lines; the options apply in order to the defaults.
server::Middleware NewMiddleware(logcore::Logger logger, std::vector<Option> options = {});

// `req` whose context carries `logger`, where the route handlers find it.
void NewRequestWithLogger(server::Request& req, const logcore::Logger& logger);

}  // namespace mwlog
