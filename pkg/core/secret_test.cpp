#include "pkg/core/secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace core {
namespace {

TEST(Secret, NeverPrintsItsValue) {
  Secret s("hunter2-password");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(fmt::format("token={}", s), "token=[REDACTED]");
  EXPECT_EQ(s.Reveal(), "hunter2-password");
}

TEST(Secret, CopyMoveAndCompare) {
  Secret a("abc");
  Secret b = a;
  EXPECT_TRUE(a == b);
  Secret c = std::move(a);
  EXPECT_EQ(c.Reveal(), "abc");
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from secret is wiped and empty
  EXPECT_FALSE(c == Secret("abd"));
  EXPECT_FALSE(c == Secret("ab"));
  b = Secret("other");
  EXPECT_EQ(b.Reveal(), "other");
}

}  // namespace
}  // namespace core
