/*
 * Table tests for Quote: each input, including empty, embedded NUL, truncated and invalid UTF-8,
 * no-break space and byte order mark, is compared with its exact quoted form.
 */
#include "connector/internal/config/quote.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(Quote, EscapesWhatWouldNotReadBack) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"verbose", R"("verbose")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc3", R"("\xc3")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Quote(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace config
