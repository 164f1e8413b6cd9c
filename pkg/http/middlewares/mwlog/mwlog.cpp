#include "pkg/http/middlewares/mwlog/mwlog.h"

#include <chrono>
#include <exception>

#include "pkg/http/server/masked_headers.h"
#include "pkg/logcore/context.h"

namespace mwlog {

namespace {

logcore::Field HeadersField(const server::Headers& headers) {
  logcore::Object obj;
  for (const auto& [name, value] : server::Masked(headers)) {
    obj.push_back(logcore::Str(name, value));
  }
  return logcore::Obj("headers", std::move(obj));
}

}  // namespace

std::function<logcore::Level(const server::Request&)> FixedLevel(logcore::Level level) {
  return [level](const server::Request&) { return level; };
}

Opts DefaultOpts() {
  Opts o;
  o.level = FixedLevel(logcore::Level::kInfo);
  o.request_body = [](const server::Request&) { return false; };
  o.request_headers = [](const server::Request&) { return false; };
  o.response_body = [](const server::Request&, int) { return false; };
  o.response_headers = [](const server::Request&, int) { return false; };
  return o;
}

Option WithRequestHeaders(RequestPredicate p) {
  return [p = std::move(p)](Opts& o) { o.request_headers = p; };
}
Option WithRequestBody(RequestPredicate p) {
  return [p = std::move(p)](Opts& o) { o.request_body = p; };
}
Option WithResponseHeaders(ResponsePredicate p) {
  return [p = std::move(p)](Opts& o) { o.response_headers = p; };
}
Option WithResponseBody(ResponsePredicate p) {
  return [p = std::move(p)](Opts& o) { o.response_body = p; };
}

void NewRequestWithLogger(server::Request& req, const logcore::Logger& logger) {
  req.ctx = logcore::WithLogger(req.ctx, logger);
}

server::Middleware NewMiddleware(logcore::Logger logger, std::vector<Option> options) {
  Opts opts = DefaultOpts();
  for (const auto& apply : options) apply(opts);
  return [logger, opts](server::Handler next) -> server::Handler {
    return [logger, opts, next = std::move(next)](server::Request& req) {
      logcore::Logger log = logger;
      const std::string id = req.headers.Get("X-Request-ID");
      if (!id.empty()) log = log.With({logcore::Str("request", id)});
      const logcore::Level level = opts.level(req);
      const auto start = std::chrono::steady_clock::now();

      std::vector<logcore::Field> accepted = {
          logcore::Str("method", req.method), logcore::Str("uri", req.target),
          logcore::Str("peer", req.remote_address),
          logcore::Str("user-agent", req.headers.Get("User-Agent"))};
      if (opts.request_headers(req)) accepted.push_back(HeadersField(req.headers));
      if (opts.request_body(req) && !req.body.empty()) {
        // The whole body stays with the request; only the preview is cut.
        accepted.push_back(logcore::Str("body", req.body.substr(0, opts.request_body_limit)));
      }
      log.Log(level, "request accepted", std::move(accepted));

      NewRequestWithLogger(req, log);
      server::Response res;
      std::exception_ptr fault;
      try {
        res = next(req);
      } catch (...) {
        fault = std::current_exception();
        res = server::Response::Text(500, "Internal Server Error\n");
      }

      const bool capture = opts.response_body(req, res.status);
      std::vector<logcore::Field> started = {logcore::Int("status-code", res.status)};
      if (opts.response_headers(req, res.status)) started.push_back(HeadersField(res.headers));
      log.Log(level, "response started", std::move(started));

      std::vector<logcore::Field> finished = {
          logcore::Dur("duration", std::chrono::steady_clock::now() - start)};
      if (capture) {
        finished.push_back(logcore::Str("body", res.body.substr(0, opts.response_body_limit)));
      }
      log.Log(level, "response finished", std::move(finished));
      if (fault) std::rethrow_exception(fault);
      return res;
    };
  };
}

}  // namespace mwlog
