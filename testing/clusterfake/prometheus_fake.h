// Prometheus: the cluster's metrics query service (HTTP API v1) served by an httpfake::Server.
// It answers instant queries (GET or POST /api/v1/query) with the answer scripted for the
// query's text, in the envelope of the real API.
//
//   httpfake::Server server;
//   clusterfake::Prometheus prom(server);
//   prom.SetVector("sum(vms)", {{{{"cluster", "c1"}}, 12}});
//   prom.SetError("bad(", "bad_data", "parse error");
//   ... query prom.Url() ...
//   EXPECT_EQ(prom.Queries(), std::vector<std::string>{"sum(vms)"});
//
// A success is answered 200 {"status":"success","data":{"resultType":...,"result":...}};
// samples carry the evaluation time (the fake's clock, in seconds with millisecond precision)
// and their value as a decimal text ("NaN", "+Inf", "-Inf" included). A failure is answered
// with the status the server gives its error type (bad_data 400, execution 422, timeout and
// unavailable 503, canceled 499, not_found 404, internal and any other 500) and
// {"status":"error","errorType":...,"error":...}. A query with no script finds no series: an
// empty vector, as for a metric the server does not have. A request without a "query"
// parameter is answered 400 "bad_data". As the server reads it, a POST takes its parameters
// from a form-encoded body (Content-Type application/x-www-form-urlencoded) before those of the
// URL; a body of any other type is not read.
//
// Not modelled: PromQL itself, the "time" and "timeout" parameters (every query is evaluated
// now), range queries, warnings, and the other endpoints of the API.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {

class Prometheus {
 public:
  struct Series {
    std::map<std::string, std::string> metric;
    double value = 0;
  };

  // `clock` (the real clock when null) gives the evaluation time; it must outlive the fake.
  explicit Prometheus(httpfake::Server& server, clocking::Clock* clock = nullptr);

  // "http://127.0.0.1:<port>": the address the query client is configured with.
  std::string Url() const;

  // A vector of one sample per series, in order.
  void SetVector(const std::string& query, std::vector<Series> series);
  // Any result as written: `result` under data.result with data.resultType `type`.
  void SetResult(const std::string& query, const std::string& type, const nlohmann::json& result);
  // A failed query: the error envelope, with the status of `error_type`.
  void SetError(const std::string& query, const std::string& error_type, const std::string& error);

  // The texts of the queries received, in order.
  std::vector<std::string> Queries() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  httpfake::Server& server_;
};

}  // namespace clusterfake
