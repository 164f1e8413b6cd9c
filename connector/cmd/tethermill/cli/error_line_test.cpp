#include "connector/cmd/tethermill/cli/error_line.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(ErrorLine, FoldsLineBreaksIntoOneLine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"config is invalid: database host is required",
       "config is invalid: database host is required"},
      // As libpq reports a refused connection.
      {"failed to ping database: connection to server at \"127.0.0.1\", port 1 failed: "
       "Connection refused\n\tIs the server running on that host and accepting TCP/IP "
       "connections?\n",
       "failed to ping database: connection to server at \"127.0.0.1\", port 1 failed: "
       "Connection refused Is the server running on that host and accepting TCP/IP connections?"},
      {"a\r\n\r\nb \n c", "a b c"},
      // Blanks without a line break stay as they are.
      {"a  b\tc", "a  b\tc"},
      {"trailing \n\t ", "trailing"},
      {"a message that ends with a blank ", "a message that ends with a blank "},
      {"\nleading", " leading"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.in), c.want) << c.in;
  EXPECT_EQ(ErrorLine(core::New("x\ny\n")), "x y");
}

}  // namespace
}  // namespace cli
