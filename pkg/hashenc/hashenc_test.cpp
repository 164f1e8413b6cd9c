#include "pkg/hashenc/hashenc.h"

#include <gtest/gtest.h>

namespace hashenc {
namespace {

TEST(Hashenc, LengthPrefixedFields) {
  Encoder e = NewRaw();
  EXPECT_EQ(e.Bytes("ab").Result(), std::string("\x02\0\0\0\0\0\0\0ab", 10));
  EXPECT_EQ(e.Result(), "");  // read once
  // Field boundaries matter: ("a","bc") and ("ab","c") differ.
  EXPECT_NE(NewRaw().Bytes("a").Bytes("bc").Result(), NewRaw().Bytes("ab").Bytes("c").Result());
  EXPECT_EQ(NewRaw().Bytes("").Result(), std::string(8, '\0'));
}

}  // namespace
}  // namespace hashenc
