/*
 * Tests the HTTP status errors. New builds a StatusError from a Form and an Exchange. The tests
 * check four things: the stored URL has its userinfo password masked; the body excerpt is capped
 * at kMaxBodyExcerpt and scrubbed of secrets a peer echoes; the short and verbose texts follow the
 * form; and StatusOf, the Is* kind checks, httperr::Is and AsForm find the status through core
 * wrapping and joins. One test sends real requests from a client to a fake server, so the exchange
 * comes from an actual response, and then logs the error into a capture to check the log text too.
 */
#include "pkg/http/httperr/httperr.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "pkg/core/held_secrets.h"
#include "pkg/http/httpc/client.h"
#include "pkg/http/httpc/owned_response.h"
#include "pkg/logcore/field.h"
#include "pkg/logcore/logger.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"
#include "testing/result_matchers.h"

namespace httperr {
namespace {

using ::testing::Not;

// Text function of the kNamed form: method, masked URL and status, never the body. Because kNamed
// sets body_in_detail, the body reaches only the verbose text.
std::string NamedText(const StatusError& e) {
  return "request " + e.method() + " " + e.url() + " got " + std::to_string(e.status());
}
const Form kNamed{&NamedText, /*body_in_detail=*/true};

TEST(StatusErrorTest, KeepsTheExchangeWithTheAddressMaskedAndTheBodyBounded) {
  // Five bytes past the cap, so truncation is visible: the stored body must equal the first
  // kMaxBodyExcerpt bytes exactly.
  const std::string body(kMaxBodyExcerpt + 5, 'b');
  core::Error err =
      New(kNamed, Exchange::Of(502, "PUT", "https://admin:s3cret@h:8443/v1/x?y=1", body));
  const auto* s = core::As<StatusError>(err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->method(), "PUT");
  // Only the password part of the userinfo is replaced. User, host, port, path and query stay as
  // given.
  EXPECT_EQ(s->url(), "https://admin:xxxxx@h:8443/v1/x?y=1");
  EXPECT_EQ(s->body(), body.substr(0, kMaxBodyExcerpt));
  // The short text is built from the masked URL, so the check below also holds for err.text().
  EXPECT_EQ(err.text(), "request PUT https://admin:xxxxx@h:8443/v1/x?y=1 got 502");
  EXPECT_EQ(err.text().find("s3cret"), std::string::npos);
}

// A peer that echoes a secret the process holds or dropped, in any form its format carries,
// even across the excerpt's cut, puts none of it into the error or the log; the daemon's own
// fields that happen to contain a held password (a route, the address it called) stay as
// they are.
TEST(StatusErrorTest, APeersEchoOfASecretIsMaskedAndTheDaemonsOwnTextIsNot) {
  // A held secret whose value also occurs in the route the daemon calls. Masking must act on the
  // peer's body only, leaving the route and the called address intact.
  const core::Secret route_word("registration");
  const core::Secret password("pa\"ss\\w\xC3\xB6rd/ x<y");  // pa"ss\wörd/ x<y
  core::Secret token("tok-replaced-in-a-cache-1");
  // The first token is no longer held by any Secret, yet the "a replaced token" case expects its
  // echo to be masked too.
  token = core::Secret("tok-that-replaced-it-2");  // the first is still valid at its issuer
  // Leaves room for five bytes before the cap, so only the password's first five bytes fall inside
  // the excerpt. The four-byte head "pa\"s" must still vanish, which means a secret cut at the
  // edge is masked as well.
  const std::string cut_head = std::string(kMaxBodyExcerpt - 5, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string head;  // what must not be left of the secret
  };
  // Each case is one format a peer may echo the secret in. head is a leading piece of the secret
  // in that format which must not survive in the excerpt.
  const std::vector<Case> cases = {
      {"a route word as a password", 400, "no such user: registration", "registration"},
      {"raw", 400, "bad password pa\"ss\\w\xC3\xB6rd/ x<y", "pa\"ss"},
      {"JSON-escaped", 400, R"({"message":"bad password pa\"ss\\w\u00f6rd\/ x<y"})", "pa\\\"ss"},
      {"JSON, Go's escapes", 500, R"({"message":"pa\"ss\\w\u00f6rd/ x\u003cy"})", "pa\\\"ss"},
      {"percent-encoded", 400, "GET /login?password=pa%22ss%5Cw%C3%B6rd%2F%20x%3Cy failed",
       "pa%22ss"},
      {"a replaced token", 401, "token tok-replaced-in-a-cache-1 expired", "tok-replaced"},
      {"straddling the cut, error status", 400, cut_head + "pa\"ss\\w\xC3\xB6rd/ x<y", "pa\"s"},
      {"straddling the cut, refused success", 200, cut_head + "pa\"ss\\w\xC3\xB6rd/ x<y", "pa\"s"},
  };
  httpfake::Server srv;
  // The case index is the number after the last '=' in the target, which is the case query
  // parameter set in the loop below.
  srv.Fallback([&](const server::Request& r) {
    const size_t i = std::stoul(r.target.substr(r.target.rfind('=') + 1));
    return httpfake::Reply::Status(cases[i].status, cases[i].body);
  });
  const httpc::Client client = httpc::ClientBuilder(clocking::Real()).Build();
  const std::string route = "/api/connector/v1/registrations";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A fresh capture per case, so lines logged by one case cannot satisfy or fail another case's
    // checks.
    tmtest::LogCapture logs;
    const std::string url = srv.Url() + route + "?case=" + std::to_string(i);
    auto sent = client.Do(httpc::NewRequest(core::Context::Background(), "GET", url));
    ASSERT_TRUE(sent.ok()) << c.name;
    httpc::OwnedResponse resp(std::move(*sent));
    // ExchangeOf takes status, method, URL and body from the live response, so masking runs on
    // exactly what the client received.
    const core::Error err = New(kNamed, ExchangeOf(*resp));
    const auto* s = core::As<StatusError>(err);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->body().find(c.head), std::string::npos) << c.name;
    // "***" proves the secret was replaced, not just cut off by the cap.
    EXPECT_NE(s->body().find("***"), std::string::npos) << c.name;
    // The masking marker must not push the excerpt past the cap.
    EXPECT_LE(s->body().size(), kMaxBodyExcerpt) << c.name;
    logs.logger().Warn("call refused", {logcore::Str("uri", route), logcore::Err(err)});
    auto rec = logs.Find("call refused");
    ASSERT_TRUE(rec) << c.name;
    // The route contains the route word, yet the uri field must appear verbatim, quoted as JSON.
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "uri").value_or(""), "\"" + route + "\"")
        << c.name;
    const std::string text = logs.Text();
    // The address the daemon called, route word included, stays readable in the log.
    EXPECT_NE(text.find("GET " + url), std::string::npos) << c.name << ": the address as called";
    // Every encoded form of the password's head, the replaced token and the route word as the body
    // put it after a colon must be absent from the whole log.
    for (const std::string& leak : {std::string("pa\\\"ss"), std::string("pa%22ss"),
                                    std::string("tok-replaced"), std::string(": registration")}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << c.name << ": " << leak;
    }
  }
}

// VerboseText looks through core::Wrap and drops its "outer" prefix. It yields the form's text
// followed by the body, quoted with its quote and newline escaped.
TEST(StatusErrorTest, TheDetailedFormAddsTheBodyOnlyWhereTheFormAsksForIt) {
  core::Error detailed = New(kNamed, Exchange::Of(500, "GET", "http://h/", "a \"b\"\n"));
  EXPECT_EQ(logcore::VerboseText(core::Wrap(detailed, "outer")),
            "request GET http://h/ got 500, body: \"a \\\"b\\\"\\n\"");
  // A form without body details leaves the detailed form to the errors below it.
  core::Error plain = Wrap(500, detailed);
  // Wrap's short text puts "http status 500: " in front of the cause's text.
  EXPECT_EQ(plain.text(), "http status 500: request GET http://h/ got 500");
  EXPECT_EQ(logcore::VerboseText(plain), "request GET http://h/ got 500, body: \"a \\\"b\\\"\\n\"");
  // A bare status error has no body and no detailed form, so its verbose text is empty.
  EXPECT_EQ(logcore::VerboseText(UnexpectedStatus(500)), "");
}

TEST(StatusErrorTest, KindsAndStatusAreFoundThroughWrappingAndJoins) {
  const core::Error other = core::New("connection refused");
  struct Case {
    const char* name;
    core::Error err;
    int status;
    bool not_found, conflict, unauthorized, temporary;
  };
  // Among these cases, temporary means 408, 429, 500, 502, 503 or 504. 501 and 400 are not
  // temporary. An error with no status, or no error at all, yields status 0 and no kind.
  const Case cases[] = {
      {"404", UnexpectedStatus(404), 404, true, false, false, false},
      {"409 wrapped", core::Wrap(core::Wrap(UnexpectedStatus(409), "a"), "b"), 409, false, true,
       false, false},
      {"401 joined", core::Join({other, core::Wrap(UnexpectedStatus(401), "a")}), 401, false, false,
       true, false},
      {"503 behind a sentinel", New(kBehindForm, Exchange::Of(503), other), 503, false, false,
       false, true},
      {"408", UnexpectedStatus(408), 408, false, false, false, true},
      {"429", UnexpectedStatus(429), 429, false, false, false, true},
      {"500", UnexpectedStatus(500), 500, false, false, false, true},
      {"502", UnexpectedStatus(502), 502, false, false, false, true},
      {"504", UnexpectedStatus(504), 504, false, false, false, true},
      {"501 is not worth a retry", UnexpectedStatus(501), 501, false, false, false, false},
      {"400", UnexpectedStatus(400), 400, false, false, false, false},
      {"no status", other, 0, false, false, false, false},
      {"no error", core::Error(), 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusOf(c.err), c.status);
    EXPECT_EQ(IsNotFound(c.err), c.not_found);
    EXPECT_EQ(IsConflict(c.err), c.conflict);
    EXPECT_EQ(IsUnauthorized(c.err), c.unauthorized);
    EXPECT_EQ(IsTemporary(c.err), c.temporary);
  }
  // A join holding two statuses answers each kind it holds; StatusOf names the first.
  const core::Error both = core::Join({UnexpectedStatus(404), UnexpectedStatus(503)});
  EXPECT_TRUE(IsNotFound(both));
  EXPECT_TRUE(IsTemporary(both));
  EXPECT_EQ(StatusOf(both), 404);
}

// kBehindForm hides the exchange from the text but not from the status checks.
TEST(StatusErrorTest, BehindASentinelTheTextIsTheSentinelsAndItStaysFoundByIdentity) {
  const core::Error sentinel = core::New("credential not found");
  core::Error err = New(kBehindForm, Exchange::Of(404, "GET", "http://h/c"), sentinel);
  EXPECT_EQ(err.text(), "credential not found");
  EXPECT_TRUE(core::Is(err, sentinel));
  EXPECT_THAT(err, tmtest::HasStatus(404));
}

// httperr::Is requires the same form, the same status and the same cause object. It looks through
// core::Wrap on the checked side only.
TEST(StatusErrorTest, MatchesByFormStatusAndCause) {
  const core::Error cause = core::New("domain failure");
  const core::Error wrapped = Wrap(404, cause);
  EXPECT_TRUE(httperr::Is(core::Wrap(wrapped, "x"), Wrap(404, cause)));
  // A new error with the same message is still a different cause: identity decides, not text.
  EXPECT_FALSE(httperr::Is(wrapped, Wrap(404, core::New("domain failure"))));
  EXPECT_FALSE(httperr::Is(wrapped, UnexpectedStatus(404)));
  EXPECT_FALSE(httperr::Is(UnexpectedStatus(404), Wrap(404, cause)));
  EXPECT_TRUE(httperr::Is(UnexpectedStatus(404), UnexpectedStatus(404)));
  // The same status and cause under kBehindForm still fail, because the form differs.
  EXPECT_FALSE(httperr::Is(New(kBehindForm, Exchange::Of(404), cause), Wrap(404, cause)));
  EXPECT_EQ(AsForm(core::Wrap(New(kNamed, Exchange::Of(1)), "x"), kNamed)->status(), 1);
  // AsForm only returns StatusErrors of the requested form. Wrap(404, cause) has another form, so
  // the result is nullptr.
  EXPECT_EQ(AsForm(wrapped, kNamed), nullptr);
}

// HasStatus accepts plain errors and Results. It rejects an empty error and a Result holding a
// value.
TEST(StatusMatcherTest, NamesTheStatusFoundAndTheText) {
  EXPECT_THAT(core::Wrap(UnexpectedStatus(404), "x"), tmtest::HasStatus(404));
  EXPECT_THAT(core::Result<int>(UnexpectedStatus(409)), tmtest::HasStatus(409));
  EXPECT_THAT(UnexpectedStatus(404), Not(tmtest::HasStatus(409)));
  EXPECT_THAT(core::Error(), Not(tmtest::HasStatus(404)));
  EXPECT_THAT(core::Result<int>(1), Not(tmtest::HasStatus(404)));
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(
      ::testing::ExplainMatchResult(tmtest::HasStatus(404), UnexpectedStatus(500), &listener));
  // On mismatch the explanation names the status actually found and the error's text.
  EXPECT_EQ(listener.str(), "whose status is 500 and text \"unexpected http status 500\"");
}

}  // namespace
}  // namespace httperr
