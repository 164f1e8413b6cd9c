/*
 * Checks the limit-to-quota conversion case by case: off items, -1 as unlimited, truncating byte
 * division, duplicate names and exact name matching. It also checks that ReadLimits accepts
 * unknown fields and null items, and rejects values of the wrong type with an error naming the
 * path of the value.
 */
#include "connector/internal/unit/taskunit/models/quota_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace models {
namespace {

struct ConversionCase {
  const char* name;
  std::vector<QuotaLimit> limits;
  kpx::Quotas want;
};

// Builds an expected record in this field order: vcpus, memory MiB, S3 storage GiB, block storage
// GiB, IPs, VPN connections.
kpx::Quotas QuotasOf(int64_t vcpu, int64_t mem, int64_t s3, int64_t block, int64_t ips,
                     int64_t vpn) {
  kpx::Quotas q;
  q.vcpu_count = vcpu;
  q.memory_mb = mem;
  q.storage_gb = s3;
  q.hot_storage_gb = block;
  q.floating_ip_count = ips;
  q.vpn_connection_count = vpn;
  return q;
}

TEST(QuotasFromLimitsTest, ConvertsEachUsageIntoItsQuota) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  // In the rounding case, kMiB - 1 bytes gives 0 MiB and kGiB + 1 bytes gives 1 GiB. In the
  // negative case, -(3 << 20) bytes gives -3 MiB and -2 bytes gives 0 GiB, since only -1 is kept
  // as is.
  const ConversionCase cases[] = {
      {"none", {}, QuotasOf(0, 0, 0, 0, 0, 0)},
      {"each usage",
       {{"zarn_velt_vcpus", 16, 1},
        {"zarn_velt_vram", 8 * kGiB, 1},
        {"zarn_velt_object_s3_storage", 100 * kGiB, 1},
        {"zarn_velt_block_storage", 50 * kGiB, 1},
        {"zarn_velt_ip_addresses", 5, 1},
        {"zarn_velt_vpn_connections", 2, 1}},
       QuotasOf(16, 8192, 100, 50, 5, 2)},
      {"off items and unlimited",
       {{"zarn_velt_vram", 8589934592, 1},
        {"zarn_velt_block_storage", -1, 1},
        {"zarn_velt_vcpus", 16, 0}},
       QuotasOf(0, 8192, 0, -1, 0, 0)},
      {"bytes round toward zero",
       {{"zarn_velt_vram", (1 << 20) - 1, 1}, {"zarn_velt_object_s3_storage", kGiB + 1, 1}},
       QuotasOf(0, 0, 1, 0, 0, 0)},
      {"the later limit of a usage wins",
       {{"zarn_velt_vcpus", 4, 1}, {"zarn_velt_vcpus", 8, 1}, {"zarn_velt_vcpus", 99, 0}},
       QuotasOf(8, 0, 0, 0, 0, 0)},
      {"names compared exactly",
       {{"ZARN_VELT_VCPUS", 4, 1}, {"zarn_velt_vcpus ", 4, 1}, {"other", 4, 1}},
       QuotasOf(0, 0, 0, 0, 0, 0)},
      {"negative values other than -1 are converted alike",
       {{"zarn_velt_vcpus", -5, 1},
        {"zarn_velt_vram", -(int64_t{3} << 20), 1},
        {"zarn_velt_block_storage", -2, 1}},
       QuotasOf(-5, -3, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    // Names the case in any failure report, since all cases share one loop.
    SCOPED_TRACE(c.name);
    kpx::Quotas got = QuotasFromLimits(c.limits);
    // Each field is checked on its own, so a failure names the quota that differs.
    EXPECT_EQ(got.vcpu_count, c.want.vcpu_count);
    EXPECT_EQ(got.memory_mb, c.want.memory_mb);
    EXPECT_EQ(got.storage_gb, c.want.storage_gb);
    EXPECT_EQ(got.hot_storage_gb, c.want.hot_storage_gb);
    EXPECT_EQ(got.floating_ip_count, c.want.floating_ip_count);
    EXPECT_EQ(got.vpn_connection_count, c.want.vpn_connection_count);
  }
}

TEST(QuotasFromLimitsTest, ReadsOnlyWholeNumbersOfTheRightShape) {
  auto read = [](const char* text) {
    return ReadLimits(nlohmann::ordered_json::parse(text), "limits");
  };
  // The unknown key "extra" is ignored, and the null second item still yields an element left at
  // its defaults.
  auto limits = read(R"({"limits":[{"usage_name":"a","value":-1,"status":1,"extra":true},null]})");
  ASSERT_OK(limits);
  ASSERT_EQ(limits->size(), 2u);
  EXPECT_EQ((*limits)[0].usage_name, "a");
  EXPECT_EQ((*limits)[0].value, -1);
  EXPECT_EQ((*limits)[1].status, 0);  // a null item is an item that is off
  // A null or absent key yields an empty list, not an error.
  EXPECT_THAT(read(R"({"limits":null})"), tmtest::IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT(read("{}"), tmtest::IsOkAndHolds(::testing::IsEmpty()));
  // Each bad input is paired with its error text, which starts with the path of the wrong value.
  // Both 1.5 and a number above the int64 range fail as "not a 64-bit integer".
  const std::pair<const char*, const char*> bad[] = {
      {R"({"limits":{}})", "limits: expected an array, got object"},
      {R"({"limits":[1]})", "limits[0]: expected an object, got number"},
      {R"({"limits":[{"value":1.5}]})", "limits[0].value: expected a 64-bit integer, got 1.5"},
      {R"({"limits":[{"value":18446744073709551615}]})",
       "limits[0].value: expected a 64-bit integer, got 18446744073709551615"},
      {R"({"limits":[{},{"status":"1"}]})", "limits[1].status: expected an integer, got string"},
      {R"({"limits":[{"usage_name":3}]})", "limits[0].usage_name: expected a string, got number"},
  };
  for (const auto& [text, want] : bad) {
    EXPECT_THAT(read(text), tmtest::ErrorHasText(want)) << text;
  }
}

}  // namespace
}  // namespace models
