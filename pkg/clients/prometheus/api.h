// A client of the Prometheus HTTP API (version 1) that runs instant queries.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clients/endpoint/endpoint.h"

namespace prometheus {

using Metric = std::map<std::string, std::string>;
using Timestamp = std::chrono::system_clock::time_point;

struct Sample {
  Timestamp timestamp;
  double value = 0;
};

struct StringSample {
  Timestamp timestamp;
  std::string value;
};

struct VectorEntry {
  Metric metric;
  Sample sample;
};

struct MatrixEntry {
  Metric metric;
  std::vector<Sample> samples;
};

// "vector", "matrix", "scalar" or "string"; empty when the answer had no data.
using ResultType = std::string;

// Only the member of `type` is filled.
struct QueryResult {
  ResultType type;
  std::vector<VectorEntry> vector;
  std::vector<MatrixEntry> matrix;
  std::optional<Sample> scalar;
  std::optional<StringSample> string;
};

class QueryLink {
 public:
  explicit QueryLink(endpoint::Endpoint e) : e_(std::move(e)) {}
  // GET of the query; a 200 answer is decoded. A refusal in the server's error envelope gives
  // "http status <status>: prometheus error: <error> (type: <errorType>)"; any other status
  // is the endpoint layer's error.
  core::Result<QueryResult> Get(const core::Context& ctx) const;
  const endpoint::Endpoint& Endpoint() const { return e_; }

 private:
  endpoint::Endpoint e_;
};

class API {
 public:
  explicit API(endpoint::Endpoint root) : root_(std::move(root)) {}
  // The link of one instant query: GET <root>query?query=<promql>.
  QueryLink Query(const std::string& promql) const;
  const endpoint::Endpoint& Root() const { return root_; }

 private:
  endpoint::Endpoint root_;
};

// The API root is "api/v1/" resolved against `base` (with "/" appended to its path first).
API NewAPI(const urlx::URL& base, httpc::Client http);

// Decodes the body of a 200 answer.
core::Result<QueryResult> DecodeResponse(const std::string& body);

// The text of a refusal in the server's error envelope ({"status": "error", ...}):
// "prometheus error: <error> (type: <errorType>)"; nothing for any other body.
std::optional<std::string> DecodeRefusal(std::string_view body);

}  // namespace prometheus
