/*
 * Checks UnitID against fixed expected ids, the empty client id among them. It also checks that a
 * long client id still gives seven characters.
 */
#include "connector/internal/unit/agentctlunit/unit_id.h"

#include <gtest/gtest.h>

namespace agentctlunit {
namespace {

TEST(UnitIDTest, LowerCaseBase32HexOfFNV1WithoutPadding) {
  struct Case {
    std::string client_id;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", "8ee2uio"},
           {"", "g4e9rh8"},
           {"a", "0k65qvg"},
       }) {
    EXPECT_EQ(UnitID(c.client_id), c.want) << c.client_id;
  }
  const std::string id = UnitID("4f6a1c2e-9b3d-4e5f-8a7b-1c2d3e4f5a6b");
  EXPECT_EQ(id.size(), 7u);
  // The allowed set is digits and a to v only, so any upper-case letter or padding fails here.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << id;
}

}  // namespace
}  // namespace agentctlunit
