/*
 * Checks that each ignoring helper closes or calls its target exactly once while discarding the
 * returned error, and does nothing for a null closer or an empty function.
 */
#include "pkg/ignoring/ignoring.h"

#include <gtest/gtest.h>

namespace ignoring {
namespace {

struct CountingCloser : iox::Closer {
  int closes = 0;
  core::Error Close() override {
    ++closes;
    return core::New("close failed");
  }
};

TEST(Ignoring, ClosesAndCallsIgnoringErrorsAndNone) {
  CountingCloser c;
  Close(&c);
  EXPECT_EQ(c.closes, 1);
  // The cast picks the raw-pointer overload; a bare nullptr would not choose one overload over the
  // others.
  Close(static_cast<iox::Closer*>(nullptr));
  Close(std::shared_ptr<iox::Closer>());
  int calls = 0;
  Call([&] {
    ++calls;
    return core::New("x");
  });
  Call(nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ignoring
