// Expired errors, log forms of tokens and scope strings.
#include <gtest/gtest.h>

#include "pkg/token/expired.h"
#include "pkg/token/scope.h"
#include "pkg/token/trim_signature.h"
#include "testing/error_matchers.h"

namespace token {
namespace {

TEST(ExpiredError, TextCauseAndTopLevelOnly) {
  core::Error cause = core::New("refused");
  core::Error bare = HintExpired({});
  core::Error with = HintExpired(cause);
  EXPECT_EQ(bare.text(), "token.expired");
  EXPECT_EQ(with.text(), "token.expired: refused");
  EXPECT_TRUE(IsExpired(with));
  EXPECT_TRUE(core::Is(with, cause));
  EXPECT_EQ(Cause(with), cause);

  core::Error wrapped = core::Wrap(with, "request failed");
  EXPECT_FALSE(IsExpired(wrapped));
  EXPECT_EQ(Cause(wrapped), wrapped);
  EXPECT_FALSE(IsExpired(cause));
  EXPECT_FALSE(IsExpired({}));
}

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
  EXPECT_TRUE(Scope{}.IsEmpty());
  EXPECT_FALSE(RootScope().IsEmpty());
  EXPECT_EQ(NamespacePrefix("example.test") + ":user-manager:bob",
            "urn:example.test::user-manager:bob");
}

}  // namespace
}  // namespace token
