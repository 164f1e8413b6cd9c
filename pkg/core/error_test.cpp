/*
 * Tests error chains, joining, depth-first As lookup and Result's value-or-error behaviour.
 */
#include "pkg/core/error.h"

#include <gtest/gtest.h>

#include "pkg/core/result.h"
#include "testing/error_matchers.h"

namespace core {
namespace {

const Error kSentinel = New("registration not found");

struct KindNode : ErrorNode {
  explicit KindNode(int c) : code(c) {}
  std::string Text() const override { return "kind"; }
  int code;
};

TEST(Error, WrapBuildsChainAndKeepsIdentity) {
  Error wrapped = Wrap(Wrap(kSentinel, "failed to load"), "failed to start");
  EXPECT_EQ(wrapped.text(), "failed to start: failed to load: registration not found");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Equal text in a different node does not match: Is compares identity.
  EXPECT_FALSE(Is(wrapped, New("registration not found")));
  EXPECT_OK(Wrap(Error(), "failed to x"));
}

TEST(Error, JoinAndAsSearchDepthFirst) {
  // The empty entry is dropped, so the text starts with "a" and the KindNode sits under the wrap
  // "b".
  Error joined = Join({Error(), New("a"), Wrap(Make<KindNode>(7), "b")});
  EXPECT_EQ(joined.text(), "a\nb: kind");
  const KindNode* k = As<KindNode>(Wrap(joined, "outer"));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->code, 7);
  EXPECT_OK(Join({Error(), Error()}));
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 3;
  ASSERT_OK(v);
  EXPECT_EQ(*v, 3);
  Result<int> e = New("bad");
  EXPECT_THAT(e, tmtest::ErrorTextIs("bad"));
  // Asking an error Result for its value throws std::logic_error.
  EXPECT_THROW((void)e.value(), std::logic_error);
}

}  // namespace
}  // namespace core
