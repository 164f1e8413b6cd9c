/*
 * Checks the LogPanic record, Text and Describe for an exception, a thrown string and a thrown
 * int, and that StackOf of a core::Fault carries the thrower's frames.
 */
#include "pkg/recovery/recovery.h"

#include <gtest/gtest.h>

#include "pkg/core/stack.h"
#include "testing/log_capture.h"

namespace recovery {
namespace {

TEST(Recovery, LogPanicWritesReasonAndStack) {
  tmtest::LogCapture logs;
  LogPanic(logs.logger(), std::make_exception_ptr(std::runtime_error("boom")), "main\n\tf.cpp:1");
  auto rec = logs.Find("panic recovered");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logcore::Level::kError);
  // FieldJSON gives the field as JSON, so Describe's own quotes show up escaped.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "reason"), R"("std::runtime_error{\"boom\"}")");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "stack"), R"("main\n\tf.cpp:1")");
}

TEST(Recovery, TextAndDescribeOfThrownValues) {
  struct Case {
    std::exception_ptr value;
    std::string text;
    std::string described;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::logic_error("bad state")), "bad state",
       R"(std::logic_error{"bad state"})"},
      {std::make_exception_ptr(std::string("oops")), "oops", R"("oops")"},
      {std::make_exception_ptr(42), "unknown panic", "int{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.value), c.text);
    EXPECT_EQ(Describe(c.value), c.described);
  }
}

// noinline keeps RaiseFault as a frame of its own, so its name can be found in the recorded stack.
__attribute__((noinline)) void RaiseFault() { throw core::Fault("reason must not be nil"); }

TEST(Recovery, StackOfFaultNamesWhereItWasRaised) {
  std::exception_ptr caught;
  try {
    RaiseFault();
  } catch (...) {
    caught = std::current_exception();
  }
  // RaiseFault has returned before this call, so finding its name shows the stack came from the
  // fault.
  std::string stack = StackOf(caught);
  EXPECT_NE(stack.find("RaiseFault"), std::string::npos) << stack;
  EXPECT_NE(stack.find("recovery_test.cpp"), std::string::npos) << stack;
}

}  // namespace
}  // namespace recovery
