#include "pkg/jitter/jitter.h"

#include <gtest/gtest.h>

#include <thread>

namespace jitter {
namespace {

TEST(Jitter, BoundsAndSign) {
  Jitter j = New(-0.1);
  EXPECT_DOUBLE_EQ(j.value(), 0.1);
  bool below = false, above = false;
  for (int i = 0; i < 2000; ++i) {
    double v = j.Apply(60);
    EXPECT_GE(v, 60 / 1.1);
    EXPECT_LT(v, 66);
    below |= v < 60;
    above |= v > 60;
  }
  EXPECT_TRUE(below && above);  // both sides of the coin come up
  Jitter none = New(0);
  EXPECT_DOUBLE_EQ(none.Apply(60), 60);
}

// One engine per thread, made on the thread's first draw and kept for its later ones.
TEST(Jitter, ThreadEngineIsPerThread) {
  std::mt19937_64* mine = &ThreadEngine();
  EXPECT_EQ(&ThreadEngine(), mine);
  std::mt19937_64* other = nullptr;
  std::thread([&] {
    other = &ThreadEngine();
    EXPECT_EQ(&ThreadEngine(), other);
    (void)(*other)();
  }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace jitter
