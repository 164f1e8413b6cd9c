#include "pkg/http/httpc/mwlogf/mwlogf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/core/held_secrets.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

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
    ASSERT_THAT(r, tmtest::ErrorTextIs(c.want));
    EXPECT_TRUE(core::Is(r.error(), boom));
  }
}

// A secret body (a login) is not even read to be shown: reading it would leave plain copies of
// the password. The next stage gets the request's own body, and no copy was asked for.
TEST(LogMiddlewareTest, ASecretBodyIsNotRead) {
  tmtest::LogCapture logs;
  Options o;
  o.level = LoggingLevel(logcore::Level::kInfo);
  o.need_request_body = [](const httpc::Request&) { return true; };
  httpc::BodyPtr seen;
  httpc::Sender next = [&](const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
    seen = req.body;
    auto resp = std::make_shared<httpc::Response>();
    resp->status = 200;
    resp->body = httpc::MakeBytesBody("");
    return resp;
  };
  httpc::Request req = httpc::NewSecretRequest(
      logcore::WithLogger(core::Context::Background(), logs.logger()), "POST", "http://h/login",
      core::Secret(R"({"user":"u","password":"pw"})"));
  int copies = 0;
  req.get_body = [&, get = req.get_body] {
    ++copies;
    return get();
  };
  const httpc::BodyPtr own = req.body;
  ASSERT_OK(New(o)(next)(req));
  EXPECT_EQ(seen, own);
  EXPECT_EQ(copies, 0);
  auto sent = logs.Find("send request");
  ASSERT_TRUE(sent);
  EXPECT_FALSE(tmtest::LogCapture::FieldJSON(*sent, "body"));
  EXPECT_EQ(logs.Text().find("password"), std::string::npos) << logs.Text();
}

// An answer's headers and body come from the peer: one that echoes the request's own token or a
// secret the process holds (JSON-escaped here) puts neither into the log.
TEST(LogMiddlewareTest, EchoedSecretsInAnAnswerAreMasked) {
  const core::Secret other("echo \"me\" 12345");
  tmtest::LogCapture logs;
  Options o;
  o.need_response_headers = [](const httpc::Response&) { return true; };
  o.need_response_body = [](const httpc::Response&) { return true; };
  httpc::Sender next = [&](const httpc::Request&) -> core::Result<httpc::ResponsePtr> {
    auto resp = std::make_shared<httpc::Response>();
    resp->status = 400;
    resp->header.Set("X-Echo", "Bearer own-token-1");
    resp->body = httpc::MakeBytesBody(R"({"seen":"echo \"me\" 12345"})");
    return resp;
  };
  httpc::Request req = httpc::NewRequest(
      logcore::WithLogger(core::Context::Background(), logs.logger()), "GET", "http://h/x");
  req.header.Set("Authorization", "Bearer own-token-1");
  ASSERT_OK(New(o)(next)(req));
  auto got = logs.Find("got response");
  ASSERT_TRUE(got);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*got, "body").value_or(""), R"("{\"seen\":\"***\"}")");
  const std::string text = logs.Text();
  EXPECT_EQ(text.find("own-token-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("12345"), std::string::npos) << text;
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
