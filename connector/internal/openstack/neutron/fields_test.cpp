#include "connector/internal/openstack/neutron/fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace neutron {
namespace {

using nlohmann::json;

// A whole number within int; one out of range is refused rather than cut into another rate or
// port.
TEST(NeutronFields, IntMemberTakesWholeNumbersWithinInt) {
  const json j = json::parse(
      R"({"a":10000,"b":null,"c":-2147483648,"d":2147483648,"e":4294967296,
          "f":18446744073709551615,"g":1e30,"h":1.5,"i":"7"})");
  EXPECT_EQ(IntMember(j, "a"), 10000);
  EXPECT_EQ(IntMember(j, "b"), 0);
  EXPECT_EQ(IntMember(j, "c"), -2147483648);
  EXPECT_EQ(IntMember(j, "missing"), 0);
  for (const char* key : {"d", "e", "f", "g", "h", "i"}) {
    EXPECT_THROW((void)IntMember(j, key), json::type_error) << key;
  }
}

}  // namespace
}  // namespace neutron
