// The JSON handler adapter of the control API: it turns an HTTP request into a Request (body
// reader with gzip support, headers, path variables, query parser, a context with a request id
// and the plain-text logger entry), calls the route's Handler and writes its Response as JSON
// ("Content-Type: application/json" always). A fault of the handler is answered 500 with a
// plain-text body and logged on the plain-text logger; the server goes on.
//
//   json_server::HandlePath(router, "GET", "/api/x/{id}", [](json_server::Request& r) {
//     auto body = json_server::ParseBody<MyRecord>(r);
//     ...
//     return json_server::Response{200, jsonrec::Encode(record)};
//   });
//
// Bounded input: the server caps the raw body; a gzip body is inflated only up to
// kMaxBodyBytes (kBodyTooLarge past it); JSON text is held to kMaxDepth levels of nesting.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/http/server/headers.h"
#include "pkg/http/server/router.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace json_server {

// The largest request body, also after decompression, and the deepest JSON nesting accepted.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
inline constexpr std::size_t kMaxDepth = 32;

// "request body too large": a decompressed body past kMaxBodyBytes.
extern const core::Error kBodyTooLarge;

using RouteVariables = std::map<std::string, std::string>;
// Query values by name, each name with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Reads the whole body (inflated when the request announced "Content-Encoding: gzip").
using ParseBodyFunc = std::function<core::Result<std::string>()>;

struct Request {
  ParseBodyFunc parse_body;
  server::Headers header;
  std::function<RouteVariables()> vars;
  // Parses the raw query anew at each call; a malformed query gives the error.
  std::function<core::Result<QueryValues>()> params;
  core::Context ctx;
};

// The first value of `name` in `values`, or the empty text.
std::string FirstValue(const QueryValues& values, const std::string& name);

// The body decoded as the record T: unknown keys are ignored; an empty body fails with
// "unexpected end of JSON input".
template <jsonrec::HasCodec T>
core::Result<T> ParseBody(const Request& req) {
  auto text = req.parse_body();
  if (!text.ok()) return text.error();
  if (text->empty()) return core::New("unexpected end of JSON input");
  auto parsed = json_converter::Parse(*text, {.max_bytes = kMaxBodyBytes, .max_depth = kMaxDepth});
  if (!parsed.ok()) return parsed.error();
  return jsonrec::Decode<T>(*parsed);
}

struct Response {
  int code = 200;
  // Written as compact JSON; none: no body.
  std::optional<nlohmann::ordered_json> body;
};

using Handler = std::function<Response(Request&)>;

struct HandleOptions {
  // The request and answer bodies hold secrets (a device code): they never reach a log line.
  bool secret_bodies = false;
};

// Registers the adapter around `handler` for `method` and `path` on `router`.
void HandlePath(server::Router& router, std::string method, std::string path, Handler handler,
                HandleOptions options = {});

// The adapter alone, as the router would call it (for tests and the benchmark).
server::Handler Adapt(Handler handler, HandleOptions options = {});

// Parses a raw query ("a=1&b=x%20y"): "+" is a space, "%XX" a byte; a bad escape or a ";"
// fails.
core::Result<QueryValues> ParseQuery(std::string_view raw);

// The body, inflated when `gzip`, at most `limit` bytes after inflating (kBodyTooLarge past
// it). A body whose gzip header cannot be read is taken as it stands.
core::Result<std::string> DecodeBody(const std::string& body, bool gzip,
                                     std::size_t limit = kMaxBodyBytes);

// `value` as compact JSON with <, > and & in strings written as \u003c, \u003e, \u0026; an
// error for text that is not valid UTF-8.
core::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

}  // namespace json_server
