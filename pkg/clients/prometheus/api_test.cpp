/*
 * Tests the Prometheus client over a fake HTTP server, and DecodeResponse on its own. The first
 * two tests build an API per base URL and send one instant query. They check the target the server
 * saw, the decoded samples, and the error a failed query gives, including the text and status that
 * a refusal envelope carries. The last two feed answer bodies straight to DecodeResponse: one per
 * result shape, then one per malformed answer, each matched against its exact error text.
 */
#include "pkg/clients/prometheus/api.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pkg/clocking/clock.h"
#include "pkg/http/httperr/httperr.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace prometheus {
namespace {

using httpfake::Reply;

TEST(PrometheusTest, SendsInstantQueriesUnderTheBasePath) {
  httpfake::Server srv;
  // One vector answer is served under two paths, so the root base and the "/prom" base both get
  // it.
  const Reply vector =
      Reply::Json(200, R"({"status":"success","data":{"resultType":"vector","result":[
        {"metric":{"__name__":"up","job":"node"},"value":[1700000000.25,"3"]}]}})");
  srv.On("GET", "/api/v1/query", vector);
  srv.On("GET", "/prom/api/v1/query", vector);
  // A 503 whose body is no error envelope, so the endpoint layer's unexpected-status error is
  // expected.
  srv.On("GET", "/broken/api/v1/query", Reply::Status(503, "down"));
  struct Case {
    std::string base, target_prefix;
  };
  // The target prefixes show how NewAPI resolves its root. "/prom" gets its "/" first, so
  // "api/v1/" lands under it instead of replacing "prom". With "/prom/?x=1" the base's query does
  // not survive the resolution, which leaves "/prom/api/v1/query?".
  const Case cases[] = {
      {srv.Url(), "/api/v1/query?"},
      {srv.Url() + "/prom", "/prom/api/v1/query?"},
      {srv.Url() + "/prom/?x=1", "/prom/api/v1/query?"},
  };
  // One builder; each API gets its own client from Build.
  const httpc::ClientBuilder http(clocking::Real());
  for (const auto& c : cases) {
    API api = NewAPI(*urlx::ParseRequestURI(c.base), http.Build());
    // The PromQL has quotes, braces, parentheses, an equals sign and spaces, so the target checks
    // their escaping: "(" is %28, "{" %7B, "=" %3D, a double quote %22 and a space "+".
    auto r = api.Query("sum(up{job=\"node\"}) by (job)").Get(core::Context::Background());
    ASSERT_OK(r);
    EXPECT_EQ(r->type, "vector");
    ASSERT_EQ(r->vector.size(), 1u);
    EXPECT_EQ(r->vector[0].metric.at("job"), "node");
    EXPECT_EQ(r->vector[0].sample.value, 3);
    // 1700000000.25 s is whole seconds plus a .25 fraction that is exact in binary, so 250 ms
    // compares equal.
    EXPECT_EQ(r->vector[0].sample.timestamp.time_since_epoch(),
              std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
    // The latest request recorded is the one just sent.
    auto sent = srv.Requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target,
              c.target_prefix + "query=sum%28up%7Bjob%3D%22node%22%7D%29+by+%28job%29");
  }
  API broken = NewAPI(*urlx::ParseRequestURI(srv.Url() + "/broken"), http.Build());
  auto r = broken.Query("up").Get(core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(httperr::Is(r.error(), httperr::UnexpectedStatus(503)));
}

// The answers of the server as its HTTP API documents them: a success may carry "warnings" and
// "infos"; a query it cannot run is refused with a status and the error envelope, whose text
// must reach the caller.
TEST(PrometheusTest, ReadsTheServersDocumentedAnswers) {
  httpfake::Server srv;
  // The decoder reads only status, errorType, error and data, so warnings and infos are passed
  // over; the value "1e+06" is read by strtod as 1000000.
  srv.On("GET", "/api/v1/query",
         Reply::Json(200, R"({"status":"success","warnings":["PromQL warning: ..."],
           "infos":["PromQL info: metric might not be a counter"],
           "data":{"resultType":"vector","result":[{"metric":{},"value":[1435781451.781,"1e+06"]}]}})"));
  struct Refusal {
    int status;
    std::string body, error;
  };
  // Each refusal gives the status served, the body and the full error text expected: the httperr
  // status prefix around the envelope's text. The warnings in the 422 envelope are passed over as
  // well.
  const Refusal refusals[] = {
      {400,
       R"({"status":"error","errorType":"bad_data",)"
       R"("error":"invalid parameter \"query\": 1:5: parse error: unexpected end of input"})",
       R"(http status 400: prometheus error: invalid parameter "query": 1:5: parse error: )"
       "unexpected end of input (type: bad_data)"},
      {422,
       R"({"status":"error","errorType":"execution","error":"query processing would load too )"
       R"(many samples into memory in query execution","warnings":["w"]})",
       "http status 422: prometheus error: query processing would load too many samples into "
       "memory in query execution (type: execution)"},
      {503, R"({"status":"error","errorType":"timeout","error":"query timed out"})",
       "http status 503: prometheus error: query timed out (type: timeout)"},
      // Not the envelope: judged by the endpoint layer as before.
      {502, "<html>Bad Gateway</html>", "unexpected http status 502"},
  };
  // Each refusal is served under its own prefix /r<i>, so one server holds them all.
  for (size_t i = 0; i < std::size(refusals); ++i) {
    srv.On("GET", "/r" + std::to_string(i) + "/api/v1/query",
           Reply::Json(refusals[i].status, refusals[i].body));
  }
  const httpc::ClientBuilder http(clocking::Real());
  const core::Context ctx = core::Context::Background();

  auto ok = NewAPI(*urlx::ParseRequestURI(srv.Url()), http.Build()).Query("up").Get(ctx);
  ASSERT_OK(ok);
  ASSERT_EQ(ok->vector.size(), 1u);
  EXPECT_TRUE(ok->vector[0].metric.empty());
  EXPECT_EQ(ok->vector[0].sample.value, 1e6);
  // The fraction is cut toward zero in nanoseconds: the millisecond the server meant, within a
  // microsecond.
  const auto off = ok->vector[0].sample.timestamp.time_since_epoch() -
                   (std::chrono::seconds(1435781451) + std::chrono::milliseconds(781));
  EXPECT_LT(std::chrono::abs(off), std::chrono::microseconds(1));

  for (size_t i = 0; i < std::size(refusals); ++i) {
    const Refusal& c = refusals[i];
    API api = NewAPI(*urlx::ParseRequestURI(srv.Url() + "/r" + std::to_string(i)), http.Build());
    // The fake server answers by path and ignores the query, so the unfinished "sum(" does not
    // decide the answer.
    auto r = api.Query("sum(").Get(ctx);
    ASSERT_THAT(r, tmtest::ErrorTextIs(c.error)) << c.status;
    // The status stays readable from the error in every case, the 502 included.
    EXPECT_EQ(httperr::StatusOf(r.error()), c.status);
  }
}

TEST(PrometheusTest, DecodesEveryResultShape) {
  // "+Inf" becomes an infinity in ParseValue, and a matrix entry keeps its samples in order.
  auto matrix = DecodeResponse(R"({"status":"success","data":{"resultType":"matrix","result":[
      {"metric":{"a":"b"},"values":[[1,"1.5"],[2,"+Inf"]]}]}})");
  ASSERT_OK(matrix);
  EXPECT_EQ(matrix->type, "matrix");
  ASSERT_EQ(matrix->matrix.at(0).samples.size(), 2u);
  EXPECT_EQ(matrix->matrix[0].samples[0].value, 1.5);
  EXPECT_TRUE(std::isinf(matrix->matrix[0].samples[1].value));

  // A scalar is one bare pair: 12.5 s gives 12500 ms, and "NaN" gives a NaN.
  auto scalar = DecodeResponse(R"({"status":"success","data":{"resultType":"scalar",
      "result":[12.5,"NaN"]}})");
  ASSERT_OK(scalar);
  ASSERT_TRUE(scalar->scalar);
  EXPECT_TRUE(std::isnan(scalar->scalar->value));
  EXPECT_EQ(scalar->scalar->timestamp.time_since_epoch(), std::chrono::milliseconds(12500));

  auto str = DecodeResponse(R"({"status":"success","data":{"resultType":"string",
      "result":[3,"hello"]}})");
  ASSERT_OK(str);
  EXPECT_EQ(str->string->value, "hello");

  // An empty result keeps its type and yields no entries.
  auto empty = DecodeResponse(R"({"status":"success","data":{"resultType":"vector","result":[]}})");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->type, "vector");
  EXPECT_TRUE(empty->vector.empty());

  // With data absent or null there is nothing to decode: the result is empty and its type is "".
  for (const char* body : {R"({"status":"success"})", R"({"status":"success","data":null})"}) {
    auto nodata = DecodeResponse(body);
    ASSERT_OK(nodata) << body;
    EXPECT_EQ(nodata->type, "") << body;
  }
}

TEST(PrometheusTest, ReportsBadAnswers) {
  struct Case {
    std::string body, error;
  };
  // Each malformed answer comes with the exact text it must give. An envelope with no error or
  // errorType gives blanks, since both default to empty. A string result whose timestamp is a
  // string fails with the bare timestamp text, because that path returns it without a prefix.
  // 1e300 and -9.3e9 seconds fall outside the 9.2e9 bound that ParseTimestamp sets.
  const Case cases[] = {
      {R"({"status":"error","errorType":"bad_data","error":"parse error"})",
       "prometheus error: parse error (type: bad_data)"},
      {R"({"status":"error"})", "prometheus error:  (type: )"},
      {R"({"status":"success","data":{"resultType":"streams","result":[]}})",
       "unknown result type: streams"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"value":[1,2]}]}})",
       "vector entry 0: value is not a string"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"value":[1]}]}})",
       "vector entry 0: expected [timestamp, value], got 1 elements"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"value":[1,"x1"]}]}})",
       "vector entry 0: failed to parse value \"x1\": invalid syntax"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"value":[1,"1\n\"2"]}]}})",
       R"(vector entry 0: failed to parse value "1\n\"2": invalid syntax)"},
      {R"({"status":"success","data":{"resultType":"matrix","result":[
          {"values":[[1,"1"],["t","2"]]}]}})",
       "matrix entry 0 sample 1: timestamp is not a number"},
      {R"({"status":"success","data":{"resultType":"scalar","result":[1]}})",
       "scalar: expected [timestamp, value], got 1 elements"},
      {R"({"status":"success","data":{"resultType":"string","result":[1]}})",
       "string result: expected [timestamp, string], got 1 elements"},
      {R"({"status":"success","data":{"resultType":"string","result":[1,2]}})",
       "string result: value is not a string"},
      {R"({"status":"success","data":{"resultType":"string","result":["1","a"]}})",
       "timestamp is not a number"},
      // Seconds that no time point holds: refused, not converted.
      {R"({"status":"success","data":{"resultType":"scalar","result":[1e300,"1"]}})",
       "scalar: timestamp out of range"},
      {R"({"status":"success","data":{"resultType":"scalar","result":[-9.3e9,"1"]}})",
       "scalar: timestamp out of range"},
      // The records around the pairs: the error names the key path of the value.
      {R"({"status":"success","data":{"resultType":"vector","result":[
          {"metric":{"job":1},"value":[1,"1"]}]}})",
       "failed to decode vector: [0].metric.job: expected a string, got number"},
      {R"({"status":"success","data":{"resultType":"vector","result":{}}})",
       "failed to decode vector: expected an array, got object"},
      {R"({"status":"success","data":{"resultType":"matrix","result":[{"values":"1"}]}})",
       "failed to decode matrix: [0].values: expected an array, got string"},
      {R"({"status":"success","data":{"resultType":"scalar","result":{}}})",
       "failed to decode scalar: expected an array, got object"},
      {R"({"status":"success","data":{"resultType":"string","result":"a"}})",
       "failed to decode string: expected an array, got string"},
      {R"({"status":1})", "failed to decode response body: status: expected a string, got number"},
      {R"({"status":"success","data":{"resultType":2}})",
       "failed to decode response body: data.resultType: expected a string, got number"},
      {R"([{"status":"success"}])",
       "failed to decode response body: expected an object, got array"},
  };
  // Each body is decoded on its own, and a failed match prints the body.
  for (const auto& c : cases) {
    auto r = DecodeResponse(c.body);
    ASSERT_THAT(r, tmtest::ErrorTextIs(c.error)) << c.body;
  }
  // 80000 nested arrays: the parser stops at its 512-level cap before any record is read.
  auto deep = DecodeResponse(std::string(80000, '[') + std::string(80000, ']'));
  ASSERT_THAT(deep, tmtest::ErrorTextIs(
                        "failed to decode response body: JSON text nests deeper than 512 levels"));
  // Only the prefix is fixed; the rest is the parser's own text.
  auto bad = DecodeResponse("not json");
  ASSERT_THAT(bad, tmtest::ErrorTextIs(::testing::StartsWith("failed to decode response body: ")));
}

}  // namespace
}  // namespace prometheus
