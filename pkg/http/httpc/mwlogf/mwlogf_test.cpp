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

}  // namespace
}  // namespace mwlogf
