/*
 * Tests the plain log format: FormatLine writes time, level, msg and then each field as key=value,
 * quoting values that are empty or hold spaces, quotes or newlines. An Entry placed in a context
 * drops records below its level and writes the context's values and request ID before the call's
 * own fields.
 */
#include "pkg/logging/logging.h"

#include <gtest/gtest.h>

#include "pkg/request_id/request_id.h"

namespace logging {
namespace {

TEST(PlainLog, FormatsOneLinePerRecord) {
  EXPECT_EQ(FormatLine("T", Level::kWarn, "job failed",
                       {{"job-name", "a"}, {"error", "x \"y\"\n"}, {"empty", ""}}),
            R"(time=T level=warning msg="job failed" job-name=a error="x \"y\"\n" empty="")");
}

TEST(PlainLog, KeepsItsThresholdAndTheContextsFields) {
  std::vector<std::string> lines;
  Entry e(
      [&](Level level, std::string_view msg, const std::vector<Field>& fields) {
        lines.push_back(FormatLine("T", level, msg, fields));
      },
      Level::kInfo);
  core::Context ctx = ContextWithEntry(core::Context::Background(), e);
  ctx = ContextWithValue(ctx, "url", "/a");
  ctx = request_id::ContextWithRequestID(ctx, "r1");
  // Debug and Trace are below the Entry's kInfo threshold, so only the Error call reaches the
  // sink.
  WithContext(ctx).Debug("not written");
  WithContext(ctx).Trace("not written either");
  WithContext(ctx).Error("written", {{"k", "v"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "time=T level=error msg=written url=/a requestID=r1 k=v");
}

}  // namespace
}  // namespace logging
