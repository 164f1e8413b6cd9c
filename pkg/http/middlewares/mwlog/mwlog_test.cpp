/*
 * Tests the logging middleware through a capture logger. It checks the three lines and their
 * fields under the defaults, and the whole masking of credential headers when headers are logged.
 * It checks held-secret masking in the query, headers and bodies while the route stays as it is,
 * and the logging and rethrow of a handler exception.
 */
#include "pkg/http/middlewares/mwlog/mwlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/held_secrets.h"
#include "pkg/logcore/context.h"
#include "testing/log_capture.h"

namespace mwlog {
namespace {

using ::testing::ElementsAre;

// The target carries a query, so the uri field shows the query is kept in the log; headers default
// to none.
server::Request NewRequest(server::Headers headers = {}) {
  server::Request r;
  r.method = "DELETE";
  r.target = "/api/x/1?force=1";
  r.path = "/api/x/1";
  r.remote_address = "uid=1000,pid=42";
  r.headers = std::move(headers);
  r.ctx = core::Context::Background();
  return r;
}

std::string Field(const logcore::Record& r, std::string_view key) {
  return tmtest::LogCapture::FieldJSON(r, key).value_or("<none>");
}

TEST(RequestLog, WritesThreeLinesWithTheRequestsFields) {
  tmtest::LogCapture logs;
  server::Request req = NewRequest({{"X-Request-ID", "abc"},
                                    {"User-Agent", "curl/8"},
                                    {"Authorization", "Bearer secret-token"}});
  server::Handler h = NewMiddleware(logs.logger())([](server::Request& r) {
    logcore::FromContext(r.ctx).Info("handler line");
    return server::Response::Text(201, "created secret-body");
  });
  server::Response res = h(req);
  EXPECT_EQ(res.status, 201);
  // The handler's own line falls between accepted and started, which shows it logged through the
  // context logger while the middleware waited.
  EXPECT_THAT(logs.Messages(), ElementsAre("request accepted", "handler line", "response started",
                                           "response finished"));
  auto records = logs.Records();
  // Every record, the handler's included, carries the id, so the context logger is the tagged one.
  for (const auto& r : records) {
    EXPECT_EQ(r.level, logcore::Level::kInfo);
    EXPECT_EQ(Field(r, "request"), "\"abc\"") << r.message;
  }
  EXPECT_EQ(Field(records[0], "method"), "\"DELETE\"");
  EXPECT_EQ(Field(records[0], "uri"), "\"/api/x/1?force=1\"");
  EXPECT_EQ(Field(records[0], "peer"), "\"uid=1000,pid=42\"");
  EXPECT_EQ(Field(records[0], "user-agent"), "\"curl/8\"");
  EXPECT_EQ(Field(records[2], "status-code"), "201");
  EXPECT_NE(Field(records[3], "duration"), "<none>");
  // With the defaults no header and no body reaches the log.
  EXPECT_EQ(logs.Text().find("secret"), std::string::npos) << logs.Text();
}

TEST(RequestLog, MasksCredentialHeadersWhenHeadersAreLogged) {
  tmtest::LogCapture logs;
  server::Request req = NewRequest({{"Authorization", "Bearer secret-token"},
                                    {"X-Korvane-Token", "secret-2"},
                                    {"Accept", "*/*"}});
  // Only request headers are turned on; the response's headers stay out of the log.
  NewMiddleware(logs.logger(), {WithRequestHeaders([](const server::Request&) { return true; })})(
      [](server::Request&) { return server::Response::Text(200, "ok"); })(req);
  const std::string text = logs.Text();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // Authorization is replaced whole by *** rather than masked word by word.
  EXPECT_NE(text.find("\"Authorization\":\"***\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Accept\":\"*/*\""), std::string::npos) << text;
}

// What a caller sent (a query, header values, the body) and the answer are masked before the
// previews are cut; the route is the daemon's own and stays as it is, also when a held
// password is one of its words.
TEST(RequestLog, MasksHeldSecretsInWhatTheCallerSentButNotTheRoute) {
  // Both values are held secrets here: the expectations below show each replaced by *** in what
  // the caller sent and in the answer, while the route's "registrations" stays as it is.
  const core::Secret route_word("registration");
  const core::Secret password("pa\"ss\\word-9");
  tmtest::LogCapture logs;
  server::Request req = NewRequest({{"X-Echo", "pw=pa\"ss\\word-9"}});
  req.target = "/api/connector/v1/registrations?filter=registration";
  req.path = "/api/connector/v1/registrations";
  // The cut of the preview falls inside the JSON-escaped password.
  req.body = R"({"note":"x","password":"pa\"ss\\word-9"})";
  // The limit is the offset of "ss" inside the escaped password, so cutting before masking would
  // leak its start. The expected preview shows the whole password masked and nothing after it
  // kept.
  const size_t limit = req.body.find("ss\\\\word");
  const auto on = [](const server::Request&) { return true; };
  NewMiddleware(logs.logger(),
                {WithRequestHeaders(on), WithRequestBody(on),
                 WithResponseBody([](const server::Request&, int) { return true; }),
                 [limit](Opts& o) { o.request_body_limit = limit; }})([](server::Request&) {
    return server::Response::Text(400, "unknown user registration");
  })(req);
  auto records = logs.Records();
  // Three lines only, because this handler writes none of its own.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(Field(records[0], "uri"), "\"/api/connector/v1/registrations?filter=***\"");
  // Cut at the bound of the body as sent: the quote past the password is not kept.
  EXPECT_EQ(Field(records[0], "body"), R"("{\"note\":\"x\",\"password\":\"***")");
  // The answer is masked too: "registration" as a word of the response body is a held secret.
  EXPECT_EQ(Field(records[2], "body"), "\"unknown user ***\"");
  const std::string text = logs.Text();
  // Both halves of the password, in escaped and plain form, are checked absent from all output.
  EXPECT_EQ(text.find("pa\\\"ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("word-9"), std::string::npos) << text;
}

TEST(RequestLog, LogsAFaultsAnswerAndPassesTheFaultOn) {
  tmtest::LogCapture logs;
  server::Request req = NewRequest();
  server::Handler h = NewMiddleware(logs.logger())(
      [](server::Request&) -> server::Response { throw std::runtime_error("boom"); });
  // The fault leaves the middleware with its type unchanged.
  EXPECT_THROW(h(req), std::runtime_error);
  EXPECT_THAT(logs.Messages(),
              ElementsAre("request accepted", "response started", "response finished"));
  // The logged 500 comes from the middleware's own answer, since the handler returned none.
  EXPECT_EQ(Field(logs.Records()[1], "status-code"), "500");
  EXPECT_EQ(Field(logs.Records()[0], "request"), "<none>") << "no id, no field";
}

}  // namespace
}  // namespace mwlog
