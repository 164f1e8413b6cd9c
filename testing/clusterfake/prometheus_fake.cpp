/*
 * Serves the metrics API's instant-query endpoint from answers scripted for the exact text of each
 * query. The constructor registers one handler for GET and one for POST, each holding a shared
 * pointer to State, so the handlers and the setters share the scripted answers and the log of
 * queries under one mutex. Query reads the "query" parameter, logs it, copies the scripted answer
 * under the lock and builds the JSON envelope outside it. A query with no script gets an empty
 * vector.
 */
#include "testing/clusterfake/prometheus_fake.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "testing/cloudfake/json_reply.h"

namespace clusterfake {

namespace {

using nlohmann::ordered_json;

// A sample value as the API writes it: the shortest decimal text that reads back the same.
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, and
  // fixed keeps it free of exponents: 12 gives "12", 0.5 gives "0.5". The largest double written
  // this way runs to 309 digits, which the 400-byte buffer holds.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

server::Response Envelope(int status, const ordered_json& body) {
  return cloudfake::JsonResponse(status, body.dump());
}

// The status with which the server answers an error of `type`.
int StatusOfType(const std::string& type) {
  // Any type not listed here, "internal" included, is answered 500.
  if (type == "bad_data") return 400;
  if (type == "execution") return 422;
  if (type == "timeout" || type == "unavailable") return 503;
  if (type == "canceled") return 499;
  if (type == "not_found") return 404;
  return 500;
}

server::Response Failure(const std::string& type, const std::string& error) {
  return Envelope(StatusOfType(type), {{"status", "error"}, {"errorType", type}, {"error", error}});
}

// Whether a POST body is form-encoded, the only kind of body the server reads parameters from.
bool FormEncoded(const server::Request& req) {
  // Parameters after ';' are cut off and trailing spaces dropped before a case-blind compare, so
  // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" matches.
  std::string type = req.headers.Get("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return strx::EqualFold(type, "application/x-www-form-urlencoded");
}

}  // namespace

struct Prometheus::State {
  clocking::Clock* clock;

  struct Answer {
    // SetVector fills vector; SetError sets failed; SetResult leaves both unset and uses type and
    // result.
    std::optional<std::vector<Series>> vector;  // else the result or the error below
    std::string type;
    ordered_json result;
    bool failed = false;
    std::string error_type, error;
  };

  mutable std::mutex mu;
  std::map<std::string, Answer> answers;
  std::vector<std::string> queries;

  server::Response Query(const server::Request& req) {
    // The parameters of the URL; for a POST those of a form-encoded body come first.
    urlx::Values params = urlx::ParseQueryKeepValid(req.query);
    if (req.method == "POST" && FormEncoded(req)) {
      const urlx::Values form = urlx::ParseQueryKeepValid(req.body);
      // A query in the form body replaces one in the URL.
      if (form.Has("query")) params.Set("query", form.Get("query"));
    }
    // A missing or empty query is refused before it is logged, so Queries never lists it.
    if (!params.Has("query") || params.Get("query").empty()) {
      return Failure("bad_data", "invalid parameter \"query\": no expression found in input");
    }
    const std::string query = params.Get("query");
    Answer a;
    {
      std::lock_guard l(mu);
      // Every accepted query is logged before its answer is chosen, failing ones included.
      queries.push_back(query);
      auto it = answers.find(query);
      if (it != answers.end()) {
        // The answer is copied so the envelope can be built after the lock is released.
        a = it->second;
      } else {
        a.vector.emplace();
      }
    }
    if (a.failed) return Failure(a.error_type, a.error);
    ordered_json data;
    if (a.vector) {
      // Milliseconds since the epoch become seconds: 1500000000123 ms gives 1500000000.123.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch());
      const double at = static_cast<double>(ms.count()) / 1000.0;
      ordered_json result = ordered_json::array();
      for (const Series& s : *a.vector) {
        ordered_json metric = ordered_json::object();
        for (const auto& [k, v] : s.metric) metric[k] = v;
        // Each sample is [time, text], with the value as text, as the API writes it.
        result.push_back({{"metric", metric}, {"value", {at, FormatValue(s.value)}}});
      }
      data = {{"resultType", "vector"}, {"result", result}};
    } else {
      data = {{"resultType", a.type}, {"result", a.result}};
    }
    return Envelope(200, {{"status", "success"}, {"data", data}});
  }
};

Prometheus::Prometheus(httpfake::Server& server, clocking::Clock* clock)
    : state_(std::make_shared<State>()), server_(server) {
  // A null clock falls back to the real one.
  state_->clock = clock ? clock : clocking::Real();
  for (const char* method : {"GET", "POST"}) {
    server.Handle(method, "/api/v1/query",
                  [st = state_](server::Request& req) { return st->Query(req); });
  }
}

std::string Prometheus::Url() const { return server_.Url(); }

void Prometheus::SetVector(const std::string& query, std::vector<Series> series) {
  std::lock_guard l(state_->mu);
  State::Answer a;
  a.vector = std::move(series);
  // A new script replaces any earlier answer for the same query, whatever its kind.
  state_->answers[query] = std::move(a);
}

void Prometheus::SetResult(const std::string& query, const std::string& type,
                           const nlohmann::json& result) {
  std::lock_guard l(state_->mu);
  State::Answer a;
  a.type = type;
  // The result is converted to ordered_json through its text, so its keys keep the order in which
  // json writes them.
  a.result = ordered_json::parse(result.dump());
  state_->answers[query] = std::move(a);
}

void Prometheus::SetError(const std::string& query, const std::string& error_type,
                          const std::string& error) {
  std::lock_guard l(state_->mu);
  State::Answer a;
  a.failed = true;
  a.error_type = error_type;
  a.error = error;
  state_->answers[query] = std::move(a);
}

std::vector<std::string> Prometheus::Queries() const {
  std::lock_guard l(state_->mu);
  return state_->queries;
}

}  // namespace clusterfake
