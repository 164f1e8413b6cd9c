/*
 * Pins the digests of fixed inputs and checks that repeated calls agree and that every digest has
 * seven characters.
 */
#include "pkg/hashstr/hashstr.h"

#include <gtest/gtest.h>

namespace hashstr {
namespace {

TEST(Hashstr, FNV32Base32Hex) {
  Hasher h = NewFNV32();
  EXPECT_EQ(h.Hash("abc"), "8EE2UIO");
  EXPECT_EQ(h.Hash(""), "G4E9RH8");
  EXPECT_EQ(h.Hash("abc"), "8EE2UIO");  // each call starts afresh
  EXPECT_EQ(h.Hash("some longer text that names a tenant").size(), 7u);
}

}  // namespace
}  // namespace hashstr
