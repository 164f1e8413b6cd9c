#include "connector/internal/jobutilx/errhlogf/errhlogf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace errhlogf {
namespace {

// The handler logs each non-empty error once, with a single "error" field.
TEST(ErrhLogf, LogsEachErrorAsSuppressed) {
  std::vector<std::string> lines;
  errh::Handler h = Log([&](std::string_view msg, std::vector<logcore::Field> fields) {
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].key, "error");
    lines.push_back(std::string(msg) + ": " + std::get<core::Error>(fields[0].value).text());
  });
  h(core::New("one"));
  // An empty error logs nothing, so only two lines are expected.
  h({});
  h(core::New("two"));
  EXPECT_EQ(lines, (std::vector<std::string>{"suppressed error: one", "suppressed error: two"}));
}

}  // namespace
}  // namespace errhlogf
