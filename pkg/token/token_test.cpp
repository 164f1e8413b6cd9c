// Expired errors, log forms of tokens and scope strings.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/core/held_secrets.h"
#include "pkg/http/httpc/client.h"
#include "pkg/token/expired.h"
#include "pkg/token/scope.h"
#include "pkg/token/token_request.h"
#include "pkg/token/trim_signature.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace token {
namespace {

// A dropped token stays masked in peers' texts for the lifetime its answer gave, or for the
// default when it gave none: it is still valid at the identity provider until it expires.
TEST(TokenRequest, ADroppedTokenStaysMaskedUntilItExpires) {
  // masked_once_forgotten: whether MaskHeldSecrets still turns the token into "***" after
  // ForgetExpiredSecrets.
  struct Case {
    const char* name;
    std::string answer;
    std::string token;
    bool masked_once_forgotten;
  };
  const std::vector<Case> cases = {
      {"expired at once", R"({"access_token":"tok-lives-0s-1","expires_in":0})", "tok-lives-0s-1",
       false},
      {"an hour", R"({"access_token":"tok-lives-1h-2","expires_in":3600})", "tok-lives-1h-2", true},
      {"no lifetime", R"({"access_token":"tok-lives-unknown-3"})", "tok-lives-unknown-3", true},
      {"a lifetime of another kind", R"({"access_token":"tok-lives-odd-4","expires_in":"soon"})",
       "tok-lives-odd-4", true},
  };
  httpfake::Server srv;
  // Index of the case being served: the fake server answers every request with that case's JSON,
  // and the loop advances it after each case.
  std::atomic<size_t> next{0};
  srv.Fallback(
      [&](const server::Request&) { return httpfake::Reply::Json(200, cases[next].answer); });
  const httpc::Client client = httpc::ClientBuilder(clocking::Real()).Build();
  auto dc = urlx::Parse(srv.Url());
  ASSERT_OK(dc);
  for (const Case& c : cases) {
    {
      // Requested inside a block, so the returned token is already dropped when expired secrets
      // are forgotten and masking is checked.
      auto tok = RequestToken(core::Context::Background(), client, *dc,
                              TokenRequest{"agent-1", core::Secret("s3cret"), ""});
      ASSERT_OK(tok);
      EXPECT_EQ(tok->Reveal(), c.token) << c.name;
    }
    core::ForgetExpiredSecrets();
    // A 0 s lifetime has run out, so forgetting unmasks that token. One hour, no lifetime and a
    // non-numeric lifetime keep their tokens masked.
    EXPECT_EQ(core::MaskHeldSecrets(c.token) == "***", c.masked_once_forgotten) << c.name;
    ++next;
  }
}

TEST(ExpiredError, TextCauseAndTopLevelOnly) {
  core::Error cause = core::New("refused");
  core::Error bare = HintExpired({});
  core::Error with = HintExpired(cause);
  EXPECT_EQ(bare.text(), "token.expired");
  EXPECT_EQ(with.text(), "token.expired: refused");
  EXPECT_TRUE(IsExpired(with));
  // core::Is reaches the cause through Unwrap.
  EXPECT_TRUE(core::Is(with, cause));
  EXPECT_EQ(Cause(with), cause);

  core::Error wrapped = core::Wrap(with, "request failed");
  // Wrapping hides the expired error from IsExpired, and Cause returns such an error unchanged.
  EXPECT_FALSE(IsExpired(wrapped));
  EXPECT_EQ(Cause(wrapped), wrapped);
  EXPECT_FALSE(IsExpired(cause));
  EXPECT_FALSE(IsExpired({}));
}

// ".." has three empty parts, so it is cut before the second dot, leaving ".".
TEST(TrimSignature, KeepsTwoPartsAtMost) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},           {"opaque", "opaque"},
      {"a.b", "a.b"},     {"head.payload.sig", "head.payload"},
      {"a.b.c.d", "a.b"}, {"..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSignature(c.in), c.want) << c.in;
}

TEST(ForLog, NeverShowsAWholeUsableToken) {
  EXPECT_EQ(ForLog("head.payload.sig"), "head.payload");
  // sha256("abc") = ba7816bf...
  EXPECT_EQ(ForLog("abc"), "sha256:ba7816bf");
  // Neither string has three parts, so each is shown as "sha256:" plus 8 hex digits (15
  // characters), never the string itself.
  for (std::string opaque : {"0123456789abcdef-opaque-bearer", "left.right"}) {
    std::string shown = ForLog(opaque);
    EXPECT_EQ(shown.size(), 15u) << opaque;
    EXPECT_EQ(shown.find(opaque), std::string::npos);
  }
}

TEST(ScopeString, PerType) {
  struct Case {
    Scope scope;
    std::string want;
    std::string err;
  } cases[] = {
      {Scope{}, "", ""},
      {RootScope(), "", ""},
      {TenantScope("t-1"), "tenant-id:t-1", ""},
      {LoginScope("alice"), ":user-manager:alice", ""},
      {Scope{"user", "x"}, "", "scope type \"user\" is not supported"},
  };
  for (const Case& c : cases) {
    auto got = ScopeString(c.scope);
    if (c.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_THAT(got, tmtest::ErrorTextIs(c.err));
    }
  }
  // The root scope has a type, so it is not empty although its value is.
  EXPECT_TRUE(Scope{}.IsEmpty());
  EXPECT_FALSE(RootScope().IsEmpty());
  // The prefix ends in a colon and the login string starts with one, which gives the double colon.
  EXPECT_EQ(NamespacePrefix("example.test") + ":user-manager:bob",
            "urn:example.test::user-manager:bob");
}

}  // namespace
}  // namespace token
