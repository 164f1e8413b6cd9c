// Decoding of the answer of an instant query; apart from the client so that it can be built
// and fuzzed without the HTTP stack.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "pkg/clients/prometheus/api.h"
#include "pkg/json_converter/parse.h"
#include "pkg/strx/strx.h"

namespace prometheus {

namespace {

using nlohmann::json;

core::Result<Timestamp> ParseTimestamp(const json& j) {
  if (!j.is_number()) return core::New("timestamp is not a number");
  double v = j.get<double>();
  // Seconds beyond what the nanosecond time point holds (about 292 years either side of the
  // epoch) cannot be converted.
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e9) return core::New("timestamp out of range");
  double whole = std::trunc(v);
  auto ns = static_cast<int64_t>(std::trunc((v - whole) * 1e9));
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::seconds(static_cast<int64_t>(whole)) + std::chrono::nanoseconds(ns)));
}

core::Result<double> ParseValue(const std::string& s) {
  if (s == "NaN") return std::nan("");
  if (s == "+Inf" || s == "Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  bool hex = s.find_first_of("xX") != std::string::npos;
  if (s.empty() || end != begin + s.size() || hex || errno == ERANGE) {
    return core::New("failed to parse value " + strx::Quote(s) + ": invalid syntax");
  }
  return v;
}

core::Result<Sample> ParsePair(const json& j) {
  if (!j.is_array() || j.size() < 2) {
    return core::New("expected [timestamp, value], got " +
                     std::to_string(j.is_array() ? j.size() : 0) + " elements");
  }
  auto ts = ParseTimestamp(j[0]);
  if (!ts.ok()) return ts.error();
  if (!j[1].is_string()) return core::New("value is not a string");
  auto v = ParseValue(j[1].get<std::string>());
  if (!v.ok()) return v.error();
  return Sample{*ts, *v};
}

core::Result<Metric> ParseMetric(const json& j) {
  Metric m;
  if (j.is_null()) return m;
  if (!j.is_object()) return core::New("metric is not an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return core::New("label value is not a string");
    m[it.key()] = it.value().get<std::string>();
  }
  return m;
}

core::Result<QueryResult> DecodeData(const json& data) {
  QueryResult r;
  if (data.contains("resultType") && data["resultType"].is_string()) {
    r.type = data["resultType"].get<std::string>();
  }
  const json result = data.contains("result") ? data["result"] : json();
  if (r.type == "vector") {
    if (!result.is_array()) return core::New("failed to decode vector: result is not a list");
    for (size_t i = 0; i < result.size(); ++i) {
      const json& e = result[i];
      auto m = ParseMetric(e.is_object() && e.contains("metric") ? e["metric"] : json());
      if (!m.ok()) return core::Wrap(m.error(), "failed to decode vector");
      auto s = ParsePair(e.is_object() && e.contains("value") ? e["value"] : json());
      if (!s.ok()) return core::Wrap(s.error(), "vector entry " + std::to_string(i));
      r.vector.push_back({*m, *s});
    }
  } else if (r.type == "matrix") {
    if (!result.is_array()) return core::New("failed to decode matrix: result is not a list");
    for (size_t i = 0; i < result.size(); ++i) {
      const json& e = result[i];
      auto m = ParseMetric(e.is_object() && e.contains("metric") ? e["metric"] : json());
      if (!m.ok()) return core::Wrap(m.error(), "failed to decode matrix");
      const json values = e.is_object() && e.contains("values") ? e["values"] : json::array();
      if (!values.is_array()) return core::New("failed to decode matrix: values is not a list");
      MatrixEntry entry{*m, {}};
      for (size_t k = 0; k < values.size(); ++k) {
        auto s = ParsePair(values[k]);
        if (!s.ok()) {
          return core::Wrap(s.error(),
                            "matrix entry " + std::to_string(i) + " sample " + std::to_string(k));
        }
        entry.samples.push_back(*s);
      }
      r.matrix.push_back(std::move(entry));
    }
  } else if (r.type == "scalar") {
    if (!result.is_array()) return core::New("failed to decode scalar: result is not a list");
    auto s = ParsePair(result);
    if (!s.ok()) return core::Wrap(s.error(), "scalar");
    r.scalar = *s;
  } else if (r.type == "string") {
    if (!result.is_array()) return core::New("failed to decode string: result is not a list");
    if (result.size() < 2) {
      return core::New("string result: expected [timestamp, string], got " +
                       std::to_string(result.size()) + " elements");
    }
    auto ts = ParseTimestamp(result[0]);
    if (!ts.ok()) return ts.error();
    if (!result[1].is_string()) return core::New("string result: value is not a string");
    r.string = StringSample{*ts, result[1].get<std::string>()};
  } else {
    return core::New("unknown result type: " + r.type);
  }
  return r;
}

std::string TextOf(const json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::string RefusalText(const json& j) {
  return "prometheus error: " + TextOf(j, "error") + " (type: " + TextOf(j, "errorType") + ")";
}

}  // namespace

std::optional<std::string> DecodeRefusal(std::string_view body) {
  auto parsed = json_converter::Parse(body);
  if (!parsed.ok() || !parsed->is_object() || TextOf(*parsed, "status") != "error") {
    return std::nullopt;
  }
  return RefusalText(*parsed);
}

core::Result<QueryResult> DecodeResponse(const std::string& body) {
  auto parsed = json_converter::Parse(body);
  if (!parsed.ok()) return core::Wrap(parsed.error(), "failed to decode response body");
  const json& j = *parsed;
  if (!j.is_object()) {
    return core::New("failed to decode response body: response is not an object");
  }
  if (TextOf(j, "status") != "success") {
    return core::New(RefusalText(j));
  }
  if (!j.contains("data") || j["data"].is_null()) return QueryResult{};
  return DecodeData(j["data"]);
}

}  // namespace prometheus
