#include "pkg/optional/optional.h"

#include <gtest/gtest.h>

#include <string>

namespace optional {
namespace {

TEST(Optional, FormatsLikeContentOrNone) {
  Value<std::string> unset;
  EXPECT_EQ(fmt::format("{}", unset), "<none>");
  EXPECT_EQ(fmt::format("{:>10}", unset), "<none>");
  Value<std::string> set("ab");
  EXPECT_EQ(fmt::format("{:>6}", set), fmt::format("{:>6}", std::string("ab")));
  EXPECT_EQ(fmt::format("{:<6}|", set), "ab    |");
  set.Reset();
  EXPECT_FALSE(set.Valid());
  EXPECT_EQ(set.Get(), "");
}

TEST(Optional, MapFromPtr) {
  int n = 7;
  auto mapped = MapFromPtr(&n, [](int v) { return std::to_string(v); });
  EXPECT_TRUE(mapped.Valid());
  EXPECT_EQ(mapped.Get(), "7");
  // The cast types the null pointer as const int*, so T deduces as int.
  auto none = MapFromPtr(static_cast<const int*>(nullptr), [](int v) { return std::to_string(v); });
  EXPECT_FALSE(none.Valid());
}

}  // namespace
}  // namespace optional
