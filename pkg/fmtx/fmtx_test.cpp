/*
 * Checks the flag order, and that an absent width or precision writes nothing.
 */
#include "pkg/fmtx/fmtx.h"

#include <gtest/gtest.h>

namespace fmtx {
namespace {

TEST(Fmtx, MakeFormatString) {
  EXPECT_EQ(MakeFormatString({}, 'v'), "%v");
  EXPECT_EQ(MakeFormatString({true, true, true, true, true, 6, 2}, 's'), "% +-#06.2s");
  EXPECT_EQ(MakeFormatString({false, false, true, false, false, 10, std::nullopt}, 'd'), "%-10d");
  // A precision of zero is present, not absent, so ".0" is still written.
  EXPECT_EQ(MakeFormatString({false, false, false, false, false, std::nullopt, 0}, 'f'), "%.0f");
}

}  // namespace
}  // namespace fmtx
