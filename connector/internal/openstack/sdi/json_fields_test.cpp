#include "connector/internal/openstack/sdi/json_fields.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"

namespace sdi {
namespace {

using nlohmann::json;

// A number beyond 64 signed bits is refused, not wrapped: 2^64 - 1 would read as -1, the
// services' "unlimited".
TEST(SdiJsonFields, Int64MemberRefusesWhatDoesNotFit) {
  const json j = json::parse(
      R"({"a":-1,"b":9223372036854775807,"c":9223372036854775808,
          "d":18446744073709551615,"e":1e3,"f":"1"})");
  EXPECT_EQ(Int64Member(j, "a"), -1);
  EXPECT_EQ(Int64Member(j, "b"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Int64Member(j, "missing"), 0);
  for (const char* key : {"c", "d", "e", "f"}) {
    EXPECT_THROW((void)Int64Member(j, key), json::type_error) << key;
  }

  // The counters of a block storage quota set that have no field of their own as well.
  const QuotaSet q =
      json::parse(R"({"id":"p","volumes":10,"gigabytes_fast":-1,"name":"x"})").get<QuotaSet>();
  EXPECT_EQ(q.volumes, 10);
  EXPECT_EQ(q.extra, (std::map<std::string, int64_t>{{"gigabytes_fast", -1}}));
  EXPECT_THROW((void)json::parse(R"({"gigabytes_fast":18446744073709551615})").get<QuotaSet>(),
               json::type_error);
}

}  // namespace
}  // namespace sdi
