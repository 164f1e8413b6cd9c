/*
 * Tests the server middleware with three requests: handlers answering 503 and 200 on a named
 * route, and one handler that throws on an unrouted POST. The text exposition must then show a
 * count per status, a "(panic)" count with a duration for the throw, and the POST's in-flight
 * gauge back at 0.
 */
#include "pkg/http/httpmetrics/middleware.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <stdexcept>

namespace httpmetrics {
namespace {

TEST(HTTPMetricsMiddlewareTest, CountsStatusesAndFaults) {
  auto m = New("", "ctrl-api", "server");
  auto mw = NewMiddleware(m, {[](const server::Request& r) {
                            RequestAttributes a;
                            // An empty route is labelled "(other)", which is the endpoint the POST
                            // is expected under.
                            a.endpoint = r.route.empty() ? "(other)" : r.route;
                            return a;
                          }});
  auto answer = [](int status) {
    return server::Handler([status](server::Request&) {
      server::Response resp;
      resp.status = status;
      return resp;
    });
  };
  server::Request get;
  get.method = "GET";
  get.route = "/registrations/{id}";
  EXPECT_EQ(mw(answer(503))(get).status, 503) << "the answer passes through unchanged";
  (void)mw(answer(200))(get);

  server::Request post;
  post.method = "POST";
  auto throwing =
      mw([](server::Request&) -> server::Response { throw std::runtime_error("boom"); });
  // The exception passes through the middleware unchanged, and the tracker's destructor records
  // the fault.
  EXPECT_THROW(throwing(post), std::runtime_error);

  std::string text = prometheus::TextSerializer().Serialize(m->Collect());
  const std::string head = R"(module="ctrl-api",side="server",)";
  for (const std::string& want : {
           "http_requests_total{" + head +
               R"(endpoint="/registrations/{id}",group="*",method="GET",slot="*",status="503"} 1)",
           "http_requests_total{" + head +
               R"(endpoint="/registrations/{id}",group="*",method="GET",slot="*",status="200"} 1)",
           "http_requests_total{" + head +
               R"x(endpoint="(other)",group="*",method="POST",slot="*",status="(panic)"} 1)x",
           "http_requests_in_flight{" + head +
               R"x(endpoint="(other)",group="*",method="POST",slot="*"} 0)x",
           "http_request_duration_seconds_count{" + head +
               R"x(endpoint="(other)",group="*",method="POST",slot="*",status="(panic)"} 1)x",
       }) {
    // Requiring the trailing newline stops a longer line from matching.
    EXPECT_NE(text.find(want + "\n"), std::string::npos) << want << "\n" << text;
  }
}

}  // namespace
}  // namespace httpmetrics
