/*
 * Adapts a JSON route handler to the HTTP server's handler type. For each request,
 * ContextWithRequestID adds a request id and the URL to the logging context. ToJSONRequest then
 * wraps the raw request in closures that read the body, path variables and query only when asked.
 * The handler runs, and WriteHTTP writes its Response as JSON. Adapt joins these steps and turns
 * any exception into a logged plain-text 500. HandlePath registers the adapter on a router.
 */
#include "pkg/servers/json_server/json_server.h"

#include <exception>

#include "pkg/http/middlewares/mwreqid/mwreqid.h"
#include "pkg/http/server/masked_headers.h"
#include "pkg/logging/logging.h"
#include "pkg/recovery/recovery.h"
#include "pkg/request_id/request_id.h"

namespace json_server {

namespace {

// Logged in place of both the request body and the answer body when secret_bodies is set.
constexpr std::string_view kRedacted = "[redacted]";

// The request id: the one the context holds, else the request's "X-Request-ID" when it is short
// and printable, else a new one; then the request URL as the "url" field of the plain-text
// logger entry.
core::Context ContextWithRequestID(const server::Request& req) {
  core::Context ctx = req.ctx;
  // An id already in the context wins, so the header is read only when none is set; an absent or
  // refused header gets a new id.
  if (!request_id::FromContext(ctx)) {
    std::string id = req.headers.Get("X-Request-ID");
    ctx = !mwreqid::IsAcceptableID(id) ? request_id::ContextWithNewRequestID(ctx)
                                       : request_id::ContextWithRequestID(ctx, std::move(id));
  }
  return logging::ContextWithValue(ctx, "url", req.target);
}

Request ToJSONRequest(const server::Request& req, const core::Context& ctx,
                      const HandleOptions& options) {
  Request out;
  // The first value only, and exactly "gzip".
  const bool gzip = req.headers.Get("Content-Encoding") == "gzip";
  // The closure holds a reference to req.body, so parse_body may only be called while the server
  // request lives; each call decodes again and logs only on success.
  out.parse_body = [&body = req.body, gzip, ctx, options]() -> core::Result<std::string> {
    auto decoded = DecodeBody(body, gzip);
    if (decoded.ok()) {
      logging::WithContext(ctx).Trace(
          "json server request body",
          {{"body", options.secret_bodies ? std::string(kRedacted) : *decoded}});
    }
    return decoded;
  };
  out.header = req.headers;
  // Route variables and the query are copied into the closures and rebuilt at every call, so a
  // handler that never asks for them pays nothing.
  out.vars = [params = req.params]() { return RouteVariables(params.begin(), params.end()); };
  out.params = [query = req.query]() { return ParseQuery(query); };
  out.ctx = ctx;
  return out;
}

server::Response WriteHTTP(const Response& res, const core::Context& ctx,
                           const HandleOptions& options) {
  server::Response out;
  out.status = res.code;
  // Set before any branch, so a reply with no body or a failed encoding still says
  // application/json.
  out.headers.Add("Content-Type", "application/json");
  logging::Entry log = logging::WithContext(ctx);
  if (!res.body) {
    log.Trace("json server response", {{"code", std::to_string(res.code)}});
    return out;
  }
  auto text = EncodeJSON(*res.body);
  if (!text.ok()) {
    log.Error("json marshaling error", {{"error", text.error().text()}});
    // On an encoding failure the handler's status is kept and no body is sent.
    return out;
  }
  log.Trace("json server response",
            {{"code", std::to_string(res.code)},
             {"body", options.secret_bodies ? std::string(kRedacted) : *text}});
  out.body = std::move(*text);
  return out;
}

}  // namespace

server::Handler Adapt(Handler handler, HandleOptions options) {
  return [handler = std::move(handler), options](server::Request& req) -> server::Response {
    // Built outside the try so the fault log below still carries the request id and URL.
    core::Context ctx = ContextWithRequestID(req);
    try {
      Request jreq = ToJSONRequest(req, ctx, options);
      logging::WithContext(ctx).Trace("json server request",
                                      {{"method", req.method},
                                       {"url", req.target},
                                       {"headers", server::MaskedHeaderText(req.headers)}});
      Response res = handler(jreq);
      return WriteHTTP(res, ctx, options);
    } catch (...) {
      std::exception_ptr fault = std::current_exception();
      logging::WithContext(ctx).Error(
          "panic in json server handler",
          {{"error", recovery::Text(fault)}, {"stack", recovery::StackOf(fault)}});
      server::Response out = server::Response::Text(500, "Internal Server Error\n");
      out.headers.Set("X-Content-Type-Options", "nosniff");
      return out;
    }
  };
}

void HandlePath(server::Router& router, std::string method, std::string path, Handler handler,
                HandleOptions options) {
  router.Handle(std::move(method), std::move(path), Adapt(std::move(handler), options));
}

}  // namespace json_server
