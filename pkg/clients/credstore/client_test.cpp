/*
 * Tests the credential-store client against a fake store, through a stack that adds metrics, a
 * fixed bearer token and full logging of requests and responses. Cases cover ids that need
 * escaping, secrets with raw bytes, each kind of failed answer and a dropped connection. Each case
 * checks that the secret never reaches the log, in plain form or in Base64.
 */
#include "pkg/clients/credstore/client.h"

#include <gtest/gtest.h>

#include "pkg/clients/endpointmetrics/endpointmetrics.h"
#include "pkg/clocking/clock.h"
#include "pkg/encryption/base64.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/http/httpc/mwlogf/mwlogf.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/json_converter/rfc3339.h"
#include "pkg/logcore/context.h"
#include "testing/cloudfake/credential_store.h"
#include "testing/cloudfake/metric_labels.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace credstore {
namespace {

using httpfake::Reply;

constexpr char kSecret[] = "s3cr3t-registration-token";

class CredStoreTest : public ::testing::Test {
 protected:
  // Middlewares are listed as metrics, then the auth stage, then logging with every switch on.
  // This way the logging stage sees the Authorization header the auth stage added.
  CredStoreTest() {
    // Every request and response is logged with its headers and body.
    mwlogf::Options all;
    all.need_request_body = [](const httpc::Request&) { return true; };
    all.need_response_body = [](const httpc::Response&) { return true; };
    all.need_request_headers = [](const httpc::Request&) { return true; };
    all.need_response_headers = [](const httpc::Response&) { return true; };
    // Every call gets "bearer-tok", so the sent header must read "Bearer bearer-tok".
    token::Getter getter = [](const core::Context&, const logcore::Logger&, const token::Fn& fn) {
      return fn(core::Secret("bearer-tok"));
    };
    httpc::Client http = httpc::ClientBuilder(clocking::Real())
                             .WithMiddlewares({endpointmetrics::NewMiddleware(metrics_),
                                               mwauth::New(getter), mwlogf::New(all)})
                             .Build();
    // The base carries the /api/credentials_store prefix, and the client's paths are joined under
    // it.
    client_ = NewClient(*urlx::ParseRequestURI(server_.Url() + "/api/credentials_store"), http);
  }

  // Builds the full request URL for an id that is already escaped, the form the error texts quote.
  std::string URL(const std::string& escaped_id) const {
    return server_.Url() + "/api/credentials_store/v3/credentials/" + escaped_id +
           "?include_secret=true";
  }

  // The log, with every switch on, shows neither the secret nor its Base64 form.
  void ExpectSecretNotLogged() const {
    const std::string log = logs_.Text();
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
    // The Base64 form is checked too, because the store sends the secret that way in the body, as
    // the "secret not Base64" case shows.
    EXPECT_EQ(log.find(encryption::EncodeBase64(kSecret)), std::string::npos) << log;
  }

  httpfake::Server server_;
  cloudfake::CredentialStore store_{server_};
  endpointmetrics::Metrics metrics_ = endpointmetrics::New({"", "credential-store"});
  std::shared_ptr<const Client> client_;
  tmtest::LogCapture logs_;
  // The context carries the capturing logger, so the client's logcore::FromContext writes into
  // logs_.
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
};

TEST_F(CredStoreTest, ReadsTheCredentialWithItsDecodedSecret) {
  // Each row gives the id, the secret the store holds and the id as escaped in the path. '/', '?',
  // '#' and space are percent-encoded, while ".." stays literal. The third secret is built with an
  // explicit length of 7 so that its leading NUL byte is kept; the fourth secret is empty.
  struct Case {
    std::string id, secret, escaped;
  } cases[] = {
      {"3f0e2c1a-9b8d-4c7e-a6f5-0123456789ab", kSecret, "3f0e2c1a-9b8d-4c7e-a6f5-0123456789ab"},
      {"abc", "abc", "abc"},
      {"a/../b c", std::string("\0\xff\x01 bin", 7), "a%2F..%2Fb%20c"},
      {"x?y#z", "", "x%3Fy%23z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Logs are cleared per row, so the count of credstore records is per call.
    logs_.Clear();
    store_.PutCredential(c.id, c.secret);
    auto got = client_->GetCredential(ctx_, c.id);
    ASSERT_OK(got);
    EXPECT_EQ(got->ID(), c.id);
    const CredData& d = got->Data();
    EXPECT_EQ(d.secret.Reveal(), c.secret);
    // The fake store answers with "internal-" plus the id as the internal id.
    EXPECT_EQ(d.id, "internal-" + c.id);
    EXPECT_EQ(d.description, "registration token");
    EXPECT_EQ(d.scope.type, "tenant");
    EXPECT_EQ(d.scope.value, "t-1");
    EXPECT_EQ(d.scope.subtype, "registration");
    EXPECT_EQ(d.tenant, "t-1");
    EXPECT_EQ(d.identity, "agent");
    EXPECT_EQ(d.ttl, 3600);
    EXPECT_EQ(d.created_at, *json_converter::ParseRFC3339(cloudfake::CredentialStore::kCreatedAt));
    EXPECT_EQ(d.updated_at, *json_converter::ParseRFC3339(cloudfake::CredentialStore::kUpdatedAt));

    auto sent = server_.Requests().back();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target,
              "/api/credentials_store/v3/credentials/" + c.escaped + "?include_secret=true");
    EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer bearer-tok");

    std::vector<logcore::Record> own;
    for (const auto& r : logs_.Records()) {
      if (r.logger == "credstore") own.push_back(r);
    }
    // Exactly two records per call: one before the request and one after decoding.
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].message, "get credential");
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(own[0], "credential-id"), "\"" + c.id + "\"");
    EXPECT_EQ(own[1].message, "credential got");
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(own[1], "internal-id"), "\"internal-" + c.id + "\"");
    // RFC3339Nano drops trailing zeros from the fraction, so half a second prints as ".5".
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(own[1], "created-at"), "\"2026-01-02T03:04:05Z\"");
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(own[1], "updated-at"), "\"2026-01-03T04:05:06.5Z\"");
    // The transport's records were written too, with headers and bodies.
    EXPECT_TRUE(logs_.Has("rt", "send request"));
    ExpectSecretNotLogged();
  }
  for (const auto& series : cloudfake::RequestSeries(*metrics_.Collector())) {
    EXPECT_EQ(series.at("endpoint"), "v3/credentials/*");
  }
}

TEST_F(CredStoreTest, AnswersOtherThan200AreErrorsThatNameTheRequest) {
  store_.PutCredential("c1", kSecret);
  const std::string b64 = encryption::EncodeBase64(kSecret);
  // `is`, when set, is the sentinel the error must match by identity; an empty error skips that
  // check.
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // none: the store's own answer to an unknown id
    std::string text;
    core::Error is;
  } cases[] = {
      {"unknown id", std::nullopt, "credential not found", kNotFound},
      {"400", Reply::Json(400, R"({"error":"bad"})"), "bad request", kBadRequest},
      {"500", Reply::Status(500, "down"), "unexpected http status 500", {}},
      {"html",
       Reply::Status(200, "<p>").Header("Content-Type", "text/html"),
       "unexpected content type \"text/html\" in response with status 200 to GET " + URL("c1"),
       {}},
      {"secret not Base64",
       Reply::Json(200, R"({"secret":"abc$"})"),
       "failed to decode response body: secret: illegal base64 data at input byte 3",
       {}},
      {"secret not a text",
       Reply::Json(200, R"({"secret":7})"),
       "failed to decode response body: secret: not a Base64 text",
       {}},
      {"scope of another type",
       Reply::Json(200, R"({"scope":{"type":5},"secret":")" + b64 + R"("})"),
       "failed to decode response body: scope.type: expected a string, got number",
       {}},
      {"bad time",
       Reply::Json(200, R"({"created_at":"soon"})"),
       "failed to decode response body: created_at: parsing time \"soon\" as RFC 3339",
       {}},
      // The parser's message would quote the unterminated text: the secret.
      {"truncated body",
       Reply::Json(200, R"({"id":"c1","secret":")" + b64),
       "failed to decode response body: malformed JSON",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply replaces the store's answer for the next request. Without one, the id
    // "unknown" gets the store's own 404.
    if (c.reply) store_.Gate().Queue({*c.reply});
    const std::string id = c.reply ? "c1" : "unknown";
    auto got = client_->GetCredential(ctx_, id);
    // Every text starts with "request GET <url> failed: ", which the client's RequestInfoIntoError
    // middleware adds.
    ASSERT_THAT(got, tmtest::ErrorTextIs("request GET " + URL(id) + " failed: " + c.text));
    if (c.is) {
      EXPECT_THAT(got.error(), tmtest::ErrorIs(c.is));
    }
    // The Base64 secret appears in no error text, not even for the truncated body.
    EXPECT_EQ(got.error().text().find(b64), std::string::npos);
    EXPECT_FALSE(logs_.Has("credstore", "credential got"));
  }
  ExpectSecretNotLogged();

  // A 503 still matches httperr::UnexpectedStatus(503) beneath the added request info.
  store_.Gate().Queue({Reply::Status(503)});
  auto status = client_->GetCredential(ctx_, "c1");
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(httperr::Is(status.error(), httperr::UnexpectedStatus(503)));
}

// A dropped connection gets no answer, so the error has no "request GET" prefix.
TEST_F(CredStoreTest, FailuresToSendAreNotWrapped) {
  httpfake::Server dropping;
  // This server has no /api/credentials_store prefix, so its root is the base.
  dropping.On("GET", "/v3/credentials/c1", Reply::Dropped());
  auto client = NewClient(*urlx::ParseRequestURI(dropping.Url()),
                          httpc::ClientBuilder(clocking::Real()).Build());
  auto got = client->GetCredential(ctx_, "c1");
  ASSERT_THAT(got, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr("request GET"))));
}

}  // namespace
}  // namespace credstore
