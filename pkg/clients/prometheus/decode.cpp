// Decoding of the answer of an instant query; apart from the client so that it can be built
// and fuzzed without the HTTP stack. The answer is read in two steps: the envelope and the
// entries of the result by their tables, then the [timestamp, value] pairs of each entry, so
// that a bad pair is reported with the entry (and sample) it belongs to.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "pkg/clients/prometheus/api.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"
#include "pkg/strx/strx.h"

namespace prometheus {

namespace {

using nlohmann::json;

// The keys every answer has, a refusal's included.
struct Status {
  std::string status;
  std::string error_type;
  std::string error;
};

constexpr auto JsonFields(jsonrec::Tag<Status>) {
  return jsonrec::Fields(jsonrec::Optional("status", &Status::status),
                         jsonrec::Optional("errorType", &Status::error_type),
                         jsonrec::Optional("error", &Status::error));
}

// The data of a success: the result's shape is named by "resultType".
struct Data {
  std::string result_type;
  json result;
};

constexpr auto JsonFields(jsonrec::Tag<Data>) {
  return jsonrec::Fields(jsonrec::Optional("resultType", &Data::result_type),
                         jsonrec::Optional("result", &Data::result));
}

struct Answer {
  std::optional<Data> data;
};

constexpr auto JsonFields(jsonrec::Tag<Answer>) {
  return jsonrec::Fields(jsonrec::Optional("data", &Answer::data));
}

// The entries of a vector and a matrix, with their pairs still to be read.
struct VectorItem {
  Metric metric;
  json value;
};

constexpr auto JsonFields(jsonrec::Tag<VectorItem>) {
  return jsonrec::Fields(jsonrec::Optional("metric", &VectorItem::metric),
                         jsonrec::Optional("value", &VectorItem::value));
}

struct MatrixItem {
  Metric metric;
  std::vector<json> values;
};

constexpr auto JsonFields(jsonrec::Tag<MatrixItem>) {
  return jsonrec::Fields(jsonrec::Optional("metric", &MatrixItem::metric),
                         jsonrec::Optional("values", &MatrixItem::values));
}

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

// A sample pair, [timestamp, value]: the seconds since the epoch as a number and the value as
// a decimal text ("NaN" and the infinities too). Items past the second are ignored.
struct SamplePair {
  core::Error Decode(const json& j, Sample& out) const {
    const size_t n = j.is_array() ? j.size() : 0;
    if (n < 2) {
      return core::New("expected [timestamp, value], got " + std::to_string(n) + " elements");
    }
    auto ts = ParseTimestamp(j[0]);
    if (!ts.ok()) return ts.error();
    if (!j[1].is_string()) return core::New("value is not a string");
    auto v = ParseValue(j[1].get_ref<const std::string&>());
    if (!v.ok()) return v.error();
    out = Sample{*ts, *v};
    return {};
  }
};

core::Result<QueryResult> DecodeResult(const Data& data) {
  QueryResult r;
  r.type = data.result_type;
  const json& result = data.result;
  if (r.type == "vector") {
    auto items = jsonrec::Decode<std::vector<VectorItem>>(result);
    if (!items.ok()) return core::Wrap(items.error(), "failed to decode vector");
    for (size_t i = 0; i < items->size(); ++i) {
      VectorEntry entry{std::move((*items)[i].metric), {}};
      if (core::Error err = SamplePair{}.Decode((*items)[i].value, entry.sample)) {
        return core::Wrap(err, "vector entry " + std::to_string(i));
      }
      r.vector.push_back(std::move(entry));
    }
  } else if (r.type == "matrix") {
    auto items = jsonrec::Decode<std::vector<MatrixItem>>(result);
    if (!items.ok()) return core::Wrap(items.error(), "failed to decode matrix");
    for (size_t i = 0; i < items->size(); ++i) {
      MatrixEntry entry{std::move((*items)[i].metric), {}};
      const std::vector<json>& values = (*items)[i].values;
      entry.samples.resize(values.size());
      for (size_t k = 0; k < values.size(); ++k) {
        if (core::Error err = SamplePair{}.Decode(values[k], entry.samples[k])) {
          return core::Wrap(err,
                            "matrix entry " + std::to_string(i) + " sample " + std::to_string(k));
        }
      }
      r.matrix.push_back(std::move(entry));
    }
  } else if (r.type == "scalar") {
    if (!result.is_array()) {
      return core::Wrap(jsonrec::Mismatch("an array", result.type_name()),
                        "failed to decode scalar");
    }
    Sample s;
    if (core::Error err = SamplePair{}.Decode(result, s)) return core::Wrap(err, "scalar");
    r.scalar = s;
  } else if (r.type == "string") {
    if (!result.is_array()) {
      return core::Wrap(jsonrec::Mismatch("an array", result.type_name()),
                        "failed to decode string");
    }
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

std::string RefusalText(const Status& s) {
  return "prometheus error: " + s.error + " (type: " + s.error_type + ")";
}

}  // namespace

std::optional<std::string> DecodeRefusal(std::string_view body) {
  auto parsed = json_converter::Parse(body);
  if (!parsed.ok()) return std::nullopt;
  auto status = jsonrec::Decode<Status>(*parsed);
  if (!status.ok() || status->status != "error") return std::nullopt;
  return RefusalText(*status);
}

core::Result<QueryResult> DecodeResponse(const std::string& body) {
  auto parsed = json_converter::Parse(body);
  if (!parsed.ok()) return core::Wrap(parsed.error(), "failed to decode response body");
  auto status = jsonrec::Decode<Status>(*parsed);
  if (!status.ok()) return core::Wrap(status.error(), "failed to decode response body");
  if (status->status != "success") return core::New(RefusalText(*status));
  auto answer = jsonrec::Decode<Answer>(*parsed);
  if (!answer.ok()) return core::Wrap(answer.error(), "failed to decode response body");
  if (!answer->data) return QueryResult{};
  return DecodeResult(*answer->data);
}

}  // namespace prometheus
