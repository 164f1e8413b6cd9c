/*
 * Builds the logging middleware: the options are applied in order onto the defaults. Each request
 * writes an accepted line before the inner handler runs, then a started line and a finished line
 * after it. The per-request logger is tagged with the request id when the header is present, and
 * it is put into the request context so the handler's lines carry the same field. A handler
 * exception is logged as a 500 answer and rethrown only after the last line. Header values, the
 * query and bodies are masked for held secrets before they are logged.
 */
#include "pkg/http/middlewares/mwlog/mwlog.h"

#include <chrono>
#include <exception>

#include "pkg/core/held_secrets.h"
#include "pkg/http/server/masked_headers.h"
#include "pkg/logcore/context.h"

namespace mwlog {

namespace {

// Header values come from the caller, or through the handler from a peer: every secret the
// process holds is masked in them, besides the credential headers masked whole.
logcore::Field HeadersField(const server::Headers& headers) {
  logcore::Object obj;
  for (const auto& [name, value] : server::Masked(headers)) {
    obj.push_back(logcore::Str(name, core::MaskHeldSecrets(value)));
  }
  return logcore::Obj("headers", std::move(obj));
}

// The target as logged: the route as it is (the daemon's own words, never searched), the query
// that the caller wrote masked.
std::string LoggedTarget(const std::string& target) {
  // Only the text after the first '?' is masked: "/a/b?x=1" keeps "/a/b?" as it is and masks
  // "x=1".
  const size_t q = target.find('?');
  if (q == std::string::npos) return target;
  return target.substr(0, q + 1) + core::MaskHeldSecrets(target.substr(q + 1));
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
  // Options run in list order, so a later option that sets the same field wins.
  for (const auto& apply : options) apply(opts);
  return [logger, opts](server::Handler next) -> server::Handler {
    return [logger, opts, next = std::move(next)](server::Request& req) {
      logcore::Logger log = logger;
      const std::string id = req.headers.Get("X-Request-ID");
      if (!id.empty()) log = log.With({logcore::Str("request", id)});
      // The level is chosen once per request and used for all three lines.
      const logcore::Level level = opts.level(req);
      const auto start = std::chrono::steady_clock::now();

      std::vector<logcore::Field> accepted = {
          logcore::Str("method", req.method), logcore::Str("uri", LoggedTarget(req.target)),
          logcore::Str("peer", req.remote_address),
          logcore::Str("user-agent", core::MaskHeldSecrets(req.headers.Get("User-Agent")))};
      if (opts.request_headers(req)) accepted.push_back(HeadersField(req.headers));
      if (opts.request_body(req) && !req.body.empty()) {
        // The whole body stays with the request; only the preview is cut, after it was masked.
        accepted.push_back(
            logcore::Str("body", core::MaskedPrefix(req.body, opts.request_body_limit)));
      }
      log.Log(level, "request accepted", std::move(accepted));

      // This runs after the accepted line and replaces req.ctx, so the handler logs through the
      // tagged logger.
      NewRequestWithLogger(req, log);
      server::Response res;
      std::exception_ptr fault;
      // Any exception is caught so the response lines are still written; the 500 only supplies the
      // logged status, because the fault is rethrown below.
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

      // The duration covers the handler and the first two log lines, measured on the steady clock,
      // which does not jump when wall time changes.
      std::vector<logcore::Field> finished = {
          logcore::Dur("duration", std::chrono::steady_clock::now() - start)};
      if (capture) {
        finished.push_back(
            logcore::Str("body", core::MaskedPrefix(res.body, opts.response_body_limit)));
      }
      log.Log(level, "response finished", std::move(finished));
      // Rethrowing after all three lines keeps the trace complete; the 500 response built above is
      // then dropped.
      if (fault) std::rethrow_exception(fault);
      return res;
    };
  };
}

}  // namespace mwlog
