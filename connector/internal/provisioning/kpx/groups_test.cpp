#include "connector/internal/provisioning/kpx/groups.h"

#include <gtest/gtest.h>

#include <string>

namespace kpx {
namespace {

// Only a canonical UUID between the prefix and the optional "-ro" is a partner id.
TEST(PartnerGroupName, ParsesOnlyCanonicalUUIDs) {
  const std::string id = "6f1c3a52-9d0e-4b7a-8c21-0a1b2c3d4e5f";
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"grp-partner-" + id, id},
      {"grp-partner-" + id + "-ro", id},
      {"grp-partner-", ""},
      {"grp-partner--ro", ""},
      {"grp-partner-acme", ""},  // a tenant group of the project "partner-acme"
      {"grp-partner-acme-ro", ""},
      {"grp-partner-" + id + "-so", ""},
      {"grp-partner-6F1C3A52-9D0E-4B7A-8C21-0A1B2C3D4E5F", ""},
      {"grp-partner-6f1c3a529d0e4b7a8c210a1b2c3d4e5f", ""},
      {"grp-partner-" + id + "/x", ""},
      {"grp-" + id, ""},
  };
  for (const Case& c : cases) {
    auto [got, ok] = ParsePartnerUUIDFromGroupName(c.name);
    EXPECT_EQ(ok, !c.want.empty()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kpx
