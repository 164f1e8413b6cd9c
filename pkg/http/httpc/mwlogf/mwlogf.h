// The request-logging middleware: one entry per request sent and one per response received,
// with headers and bodies only when switched on. Values of credential headers are masked and
// bodies that carry credentials are never written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/http/httpc/middleware.h"
#include "pkg/logcore/field.h"
#include "pkg/logcore/level.h"

namespace mwlogf {

struct Options {
  std::function<logcore::Level()> level;
  std::function<std::string(const std::string&)> url_hook;
  std::function<bool(const httpc::Request&)> need_request_body;
  std::function<bool(const httpc::Response&)> need_response_body;
  std::function<bool(const httpc::Request&)> need_request_headers;
  std::function<bool(const httpc::Response&)> need_response_headers;
  std::function<std::vector<logcore::Field>(const httpc::Response&)> additional_response_log_fields;

  // Empty fields get their defaults: level info, URL unchanged, no headers, no bodies.
  Options WithDefaults() const;
};

std::function<logcore::Level()> LoggingLevel(logcore::Level level);
bool NoRequestBody(const httpc::Request&);
bool NoResponseBody(const httpc::Response&);
// Accepts a declared body length between 1 and `limit`, or 0 without a body.
std::function<bool(const httpc::Request&)> FilterRequestByContentLength(int64_t limit);
// Accepts a declared body length between 0 and `limit`.
std::function<bool(const httpc::Response&)> FilterResponseByContentLength(int64_t limit);

// Headers whose values are never logged.
bool IsSensitiveHeader(const std::string& name);
// The header map as a log object; values of sensitive headers are masked. Given `echoed` (the
// headers of an answer), the other values are masked as httpc::MaskSecrets masks.
logcore::Field HeadersField(const httpc::Header& header,
                            const std::vector<std::string>* echoed = nullptr);
// True when a body may carry credentials: form bodies, and texts that name passwords,
// secrets, tokens, credentials, admin passwords ("adminPass") or user data ("user_data").
bool MayCarryCredentials(const std::string& content_type, const std::string& body);

httpc::MiddlewareFunc New(Options options = {});

}  // namespace mwlogf
