/*
 * Checks the three error builders: which results carry a stack, found by casting the node to
 * StackCarrier, what text they show, how unwrapping walks their links, and that a none error
 * passes through as none.
 */
#include "pkg/errorx/errorx.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace errorx {
namespace {

const core::Error kBase = core::New("disk full");

bool HasStack(const core::Error& e) {
  return dynamic_cast<const core::StackCarrier*>(e.node()) != nullptr;
}

TEST(Errorx, ErrorfWrapfWithMessagef) {
  core::Error e = Errorf("failed to write {} bytes", 3);
  EXPECT_EQ(e.text(), "failed to write 3 bytes");
  EXPECT_TRUE(HasStack(e));
  EXPECT_OK(e.Unwrap());

  core::Error w = Wrapf(kBase, "failed to save {}", "x");
  EXPECT_EQ(w.text(), "failed to save x: disk full");
  EXPECT_TRUE(HasStack(w));
  core::Error inner = w.Unwrap();
  EXPECT_EQ(inner.text(), w.text());  // two links with the same text
  EXPECT_FALSE(HasStack(inner));
  // Two Unwraps lead from w to kBase, which is how Is finds it.
  EXPECT_EQ(inner.Unwrap(), kBase);
  EXPECT_TRUE(core::Is(w, kBase));

  core::Error m = WithMessagef(kBase, "failed to {}", "sync");
  EXPECT_EQ(m.text(), "failed to sync: disk full");
  EXPECT_FALSE(HasStack(m));
  EXPECT_EQ(m.Unwrap(), kBase);

  EXPECT_OK(Wrapf(core::Error(), "x"));
  EXPECT_OK(WithMessagef(core::Error(), "x"));
  EXPECT_OK(WithStack(core::Error()));
}

}  // namespace
}  // namespace errorx
