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

// What an outside service put into an error cannot reach the terminal raw: control bytes are
// escaped and bytes that are not UTF-8 replaced, as in the JSON log.
TEST(ErrorLine, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {std::string("nul\0byte", 8), "nul\\u0000byte"},
      {"\x1b[2J\x1b]0;title\x07"
       "cleared",
       "\\u001b[2J\\u001b]0;title\\u0007cleared"},
      {"del\x7f", "del\\u007f"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Printable text, UTF-8 included, and tabs stay as they are.
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x99\x82\tok",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x99\x82\tok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
  EXPECT_EQ(ErrorLine(core::New(std::string("answer: \x1b[31m\0\xff\nnext", 20))),
            "answer: \\u001b[31m\\u0000\xEF\xBF\xBD next");
}

}  // namespace
}  // namespace cli
