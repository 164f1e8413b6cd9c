/*
 * Checks that records decoded through nlohmann's get<T>() accept only whole numbers that fit each
 * integer member and throw json::type_error for anything else. It also checks that numeric ids
 * come back as their digit text. A flavor covers int members, a quota set covers int64_t members,
 * and a hypervisor covers ids.
 */
#include "connector/internal/openstack/nova/fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "connector/internal/openstack/nova/flavor.h"
#include "connector/internal/openstack/nova/hypervisor.h"
#include "connector/internal/openstack/nova/quota_set.h"

namespace nova {
namespace {

using nlohmann::json;

// Integer members take whole numbers within their type's range; anything else fails the
// decode instead of being converted (1e30 into an int is undefined behaviour) or cut.
TEST(NovaFields, IntegerMembersTakeWholeNumbersWithinRange) {
  // Each case is the text of flavor members and ok tells whether decoding must succeed. For
  // example, 2147483648 is one past the int maximum and fails, and "swap":4294967296 fails for the
  // same reason.
  struct Case {
    std::string flavor;  // members of a flavor
    bool ok;
    int ram;
  } cases[] = {
      {R"("ram":2048)", true, 2048},
      {R"("ram":null)", true, 0},
      {R"("ram":2147483647)", true, std::numeric_limits<int>::max()},
      {R"("ram":-2147483648)", true, std::numeric_limits<int>::min()},
      {R"("ram":2147483648)", false, 0},
      {R"("ram":-2147483649)", false, 0},
      {R"("ram":18446744073709551615)", false, 0},
      {R"("ram":1e30)", false, 0},
      {R"("ram":-1e300)", false, 0},
      {R"("ram":2.5)", false, 0},
      {R"("ram":"2048")", false, 0},
      {R"("swap":"")", true, 0},
      {R"("swap":1e30)", false, 0},
      {R"("swap":4294967296)", false, 0},
  };
  for (const Case& c : cases) {
    // The braces turn the member text into a whole object, so "ram":2048 parses as {"ram":2048}.
    const json j = json::parse("{" + c.flavor + "}");
    if (!c.ok) {
      EXPECT_THROW((void)j.get<Flavor>(), json::type_error) << c.flavor;
      continue;
    }
    // Declared first so that ASSERT_NO_THROW can wrap the assignment.
    Flavor f;
    ASSERT_NO_THROW(f = j.get<Flavor>()) << c.flavor;
    EXPECT_EQ(f.ram, c.ram) << c.flavor;
  }

  // 64-bit members: the whole signed range, nothing beyond it.
  QuotaSet q = json::parse(R"({"cores":-1,"ram":9223372036854775807})").get<QuotaSet>();
  EXPECT_EQ(q.cores, -1);
  EXPECT_EQ(q.ram, std::numeric_limits<int64_t>::max());
  // 9223372036854775808 is one past the int64_t maximum. In a QuotaSet each counter is a plain
  // number, so the two object forms fail because of their shape.
  for (const char* bad : {R"({"cores":9223372036854775808})", R"({"cores":{"limit":1e19}})",
                          R"({"cores":{"in_use":1e19}})"}) {
    EXPECT_THROW((void)json::parse(bad).get<QuotaSet>(), json::type_error) << bad;
  }
  // In a QuotaDetailSet the object shape fits, so only the value 1e19 is left to fail: it is a
  // fraction form beyond int64_t.
  EXPECT_THROW((void)json::parse(R"({"cores":{"limit":1e19}})").get<QuotaDetailSet>(),
               json::type_error);
}

// Ids are text members, so the largest uint64_t and a negative service id both keep their exact
// digits.
TEST(NovaFields, NumericIdsKeepTheirDigits) {
  const Hypervisor h =
      json::parse(R"({"id":18446744073709551615,"service":{"id":-7}})").get<Hypervisor>();
  EXPECT_EQ(h.id, "18446744073709551615");
  EXPECT_EQ(h.service.id, "-7");
}

}  // namespace
}  // namespace nova
