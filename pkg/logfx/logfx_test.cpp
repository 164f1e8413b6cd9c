/*
 * Checks that fields grouped with FieldsAsObject are written as one nested JSON object under the
 * given key, in the order they were given.
 */
#include "pkg/logfx/logfx.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace logfx {
namespace {

TEST(Logfx, FieldsWrittenAsNestedObjectInOrder) {
  tmtest::LogCapture logs;
  logs.logger().Info(
      "task done",
      {FieldsAsObject("task", {logcore::Str("task-id", "t1"), logcore::Int("attempt", 2)})});
  auto rec = logs.Find("task done");
  ASSERT_TRUE(rec);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "task"), R"({"task-id":"t1","attempt":2})");
}

}  // namespace
}  // namespace logfx
