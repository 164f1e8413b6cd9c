/*
 * Checks that the client metrics form one collector of the three sets in order, register together
 * without a namespace, and count the requests sent through each set's middleware.
 */
#include "connector/internal/httpcl/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "pkg/http/httpmetrics/round_tripper.h"
#include "pkg/scribe/registrar.h"
#include "testing/error_matchers.h"

namespace httpcl {
namespace {

// A stub transport that answers every request with `status` and puts the request on the response,
// without any network.
httpc::Sender Answer(int status) {
  return [status](const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
    auto resp = std::make_shared<httpc::Response>();
    resp->status = status;
    resp->request = req;
    return resp;
  };
}

// A request counter line of `module`.
bool HasRequestLine(const std::string& text, const std::string& module) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // Only lines of the request counter whose labels name the module match; rfind at position 0 is
    // a prefix test.
    if (l.rfind("http_requests_total{", 0) == 0 &&
        l.find("module=\"" + module + "\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(HTTPClientMetrics, OneCollectorOfTheThreeClientsInOrder) {
  auto m = NewMetrics();
  EXPECT_EQ(
      m->String(),
      "[http{module=\"openstack\",side=\"client\"} http{module=\"prometheus\",side=\"client\"} "
      "http{module=\"webcp\",side=\"client\"}]");

  // The three share family names with other constant labels and the OpenStack set brings the
  // operation families: all of it must register as one collector, without namespace.
  scribe::Registrar r(std::nullopt, "connector", std::make_shared<scribe::Registry>());
  // The three sets share family names, so they register together through the one composite
  // collector.
  r.MustRegister({scribe::NamedCollector("http-client", m)});

  auto ctx = core::Context::Background();
  auto openstack = sdi::NewMetricsMiddleware(m->openstack)(Answer(200));
  auto prom = httpmetrics::NewRoundTripperWrapper(m->prometheus, {})(Answer(200));
  // A 401 is still an answer and not a transport error, so the ASSERT_OK below holds while the
  // status is counted.
  auto webcp = httpmetrics::NewRoundTripperWrapper(m->webcp, {})(Answer(401));
  ASSERT_OK(openstack(httpc::NewRequest(ctx, "GET", "http://os/v3")));
  ASSERT_OK(prom(httpc::NewRequest(ctx, "GET", "http://prom/api/v1/query")));
  ASSERT_OK(webcp(httpc::NewRequest(ctx, "POST", "http://panel/api/v2/login")));

  // Gathers everything the registrar holds and renders it in the Prometheus text format, so the
  // checks can search it as a string.
  const std::string text = prometheus::TextSerializer().Serialize(r.Gatherer()->Collect());
  for (const char* module : {"openstack", "prometheus", "webcp"}) {
    EXPECT_TRUE(HasRequestLine(text, module)) << module << "\n" << text;
  }
  EXPECT_NE(text.find("status=\"401\""), std::string::npos) << "the panel's answer is counted";
  EXPECT_EQ(text.find("connector_"), std::string::npos) << "no namespace";
  bool operations = false;
  // Describe lists the families of all three sets; the OpenStack set must include its operation
  // counter.
  for (const auto& d : m->Describe()) operations |= d.name == "openstack_operations_total";
  EXPECT_TRUE(operations) << "the OpenStack set brings its operation families";
}

}  // namespace
}  // namespace httpcl
