/*
 * Checks UUID: Parse takes either case while String writes lower case, malformed texts are
 * refused, and NewV4 sets version and variant bits without repeating.
 */
#include "pkg/uuidx/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace uuidx {
namespace {

TEST(UUIDTest, ParseAndFormatRoundTrip) {
  auto u = UUID::Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_FALSE(u->IsNil());
  EXPECT_TRUE(UUID().IsNil());
  EXPECT_EQ(UUID().String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDTest, ParseRefusesMalformedTexts) {
  // The \xff case is written as two literals so the hex escape ends before the 0 instead of taking
  // it as another digit.
  for (const char* bad :
       {"", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", "0f1e2d3c+4b5a-6978-8796-a5b4c3d2e1f0",
        "0f1e2d3-c4b5a-6978-8796-a5b4c3d2e1f0", "0f1e2d3c-4b5a-697-88796-a5b4c3d2e1f0",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1-0", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0-",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1\xff"
        "0",
        "0f1e2d3c 4b5a 6978 8796 a5b4c3d2e1f0"}) {
    EXPECT_FALSE(UUID::Parse(bad).has_value()) << bad;
  }
}

TEST(UUIDTest, NewV4SetsVersionAndVariantAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    UUID u = UUID::NewV4();
    std::string s = u.String();
    // Index 14 shows the high nibble of byte 6, forced to 4; index 19 shows that of byte 8, whose
    // top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace uuidx
