#include "connector/internal/config/secret.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "connector/internal/config/config.h"

namespace config {
namespace {

TEST(ConfigSecret, NeverPrintsItsValue) {
  Secret s("hunter2");
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "[REDACTED]");
  // Test failure messages print records through the same operator.
  DatabaseConfig db;
  db.password = s;
  EXPECT_EQ(::testing::PrintToString(db.password), "[REDACTED]");
  EXPECT_EQ(s.Reveal(), "hunter2");
}

TEST(ConfigSecret, CopiesAndMoves) {
  Secret a("one");
  Secret b = a;
  EXPECT_EQ(b.Reveal(), "one");
  EXPECT_EQ(a, b);

  Secret c = std::move(a);
  EXPECT_EQ(c.Reveal(), "one");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped

  Secret d("two");
  d = std::move(c);
  EXPECT_EQ(d.Reveal(), "one");
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move)

  d = b;
  EXPECT_EQ(d.Reveal(), "one");
  const Secret& alias = d;
  d = alias;  // self-assignment keeps the value
  EXPECT_EQ(d.Reveal(), "one");
  EXPECT_FALSE(Secret().Reveal().size());
}

}  // namespace
}  // namespace config
