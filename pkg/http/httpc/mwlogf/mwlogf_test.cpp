#include "pkg/http/httpc/mwlogf/mwlogf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mwlogf {
namespace {

// The request id in a failure is shown as a Go-quoted string: an id that a caller put in the
// X-Request-ID header cannot break the message with quotes or line breaks.
TEST(LogMiddlewareTest, RoundTripFailureQuotesTheRequestId) {
  const core::Error boom = core::New("boom");
  httpc::Sender failing = [&](const httpc::Request&) -> core::Result<httpc::ResponsePtr> {
    return boom;
  };
  httpc::Sender send = New()(failing);
  struct Case {
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"req-1", R"(failed to roundtrip request "req-1": boom)"},
      {"a\"b\\c\n", R"(failed to roundtrip request "a\"b\\c\n": boom)"},
  };
  for (const Case& c : cases) {
    httpc::Request req =
        httpc::NewRequest(core::Context::Background(), "GET", "http://127.0.0.1:1/");
    req.header.Set("X-Request-ID", c.id);
    core::Result<httpc::ResponsePtr> r = send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(core::Is(r.error(), boom));
  }
}

// Bodies that may carry credentials are never written; the words are matched in any case.
TEST(LogMiddlewareTest, BodiesThatMayCarryCredentials) {
  struct Case {
    std::string content_type;
    std::string body;
    bool want;
  };
  const std::vector<Case> cases = {
      {"application/json", R"({"name":"vm-1"})", false},
      {"application/x-www-form-urlencoded", "a=b", true},
      {"application/json", R"({"auth":{"password":"x"}})", true},
      {"application/json", R"({"client_secret":"x"})", true},
      {"application/json", R"({"access_token":"x"})", true},
      {"application/json", R"({"Credentials":[]})", true},
      {"application/json", R"({"server":{"adminPass":"x"}})", true},
      {"application/json", R"({"server":{"user_data":"I2Nsb3VkLWNvbmZpZw=="}})", true},
      {"application/json", R"({"OS-EXT-SRV-ATTR:user_data":null})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayCarryCredentials(c.content_type, c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace mwlogf
