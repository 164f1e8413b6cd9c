/*
 * Tests the usage report against a fake reporting client that records each bulk request. It covers
 * the partner's share of the cluster and its six items, the rounding of usable storage, and the
 * order and values of the twelve tenant items. It also covers the accepted forms of an
 * infrastructure id, and what Report sends, logs and returns. Report's tests run in a fixture that
 * captures the log, so its messages and fields can be checked.
 */
#include "usage/internal/reporter/reporter.h"

#include <gtest/gtest.h>

#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace reporter {
namespace {

// One TiB, 2^40 bytes: the unit that the capacities in these tests are built from.
constexpr uint64_t kTiB = uint64_t{1} << 40;

// Records what it was asked to send and answers with `fail` when set.
class FakeReporting final : public client::ZarnVeltServiceUsageReporting {
 public:
  // Each call is recorded before `fail` is checked, so a failed send still appears in `calls`,
  // with the UUID as its canonical text.
  core::Result<client::UsagesUpdateResponse> UpdateUsages(
      const core::Context&, const uuidx::UUID& id,
      const std::vector<client::UsagesUpdateRequestItem>& items) const override {
    calls.push_back({id.String(), items});
    if (fail) return fail;
    return client::UsagesUpdateResponse{};
  }
  // Empty means success. A set error is returned as is, and Report is expected to wrap it.
  core::Error fail;
  // Mutable because UpdateUsages is const. There is one entry per call, holding the UUID text and
  // the items in the order sent.
  mutable std::vector<std::pair<std::string, std::vector<client::UsagesUpdateRequestItem>>> calls;
};

// The usage values of the items in order, so that a whole list of items compares against one
// vector of numbers.
std::vector<int64_t> Values(const std::vector<client::UsagesUpdateRequestItem>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.usage_value);
  return out;
}

TEST(PartnerItemsTest, ShareOfTheCluster) {
  model::ClusterMetrics cluster{.sockets = 4,
                                .cpu_cores = 64,
                                .cold_storage_capacity_bytes = 1000,
                                .hot_storage_capacity_bytes = 10 * kTiB,
                                .usable_cluster_storage_bytes = kTiB,
                                .partner_vms = 3};
  // The tenants use 100 bytes of cold storage, so the object item is 1000 - 100 = 900. They use 12
  // TiB of hot storage, above the 10 TiB capacity, so the block item clamps to 0 instead of going
  // negative.
  std::vector<model::Usage> projects(2);
  projects[0].hot_storage_bytes = 6 * kTiB;
  projects[0].cold_storage_bytes = 100;
  projects[1].hot_storage_bytes = 6 * kTiB;  // 12 TiB used of 10: the partner gets 0
  struct Case {
    const char* name;
    model::ClusterMetrics cluster;
    int64_t total_vms;
    bool primary;
    std::vector<int64_t> want;  // sockets, cores, object, block, usable TiB, VMs
  };
  // Three variants of the cluster: hot capacity not measured, hot capacity measured as 0, and
  // nothing measured at all.
  model::ClusterMetrics no_hot = cluster;
  no_hot.hot_storage_capacity_bytes.reset();
  model::ClusterMetrics zero_hot = cluster;
  zero_hot.hot_storage_capacity_bytes = 0;
  model::ClusterMetrics unknown;
  // With no VM, sockets and cores follow the cluster's hot capacity, not the tenants' hot use. The
  // projects use 12 TiB in every case, yet an unknown or zero capacity gives 0 for both. A
  // secondary registration and an unmeasured cluster send all six items as 0.
  const Case cases[] = {
      {"primary", cluster, 5, true, {4, 64, 900, 0, 1, 3}},
      {"secondary: every partner value 0", cluster, 5, false, {0, 0, 0, 0, 0, 0}},
      {"no VM, hot storage in use: sockets and cores", cluster, 0, true, {4, 64, 900, 0, 1, 3}},
      {"no VM, hot storage unknown", no_hot, 0, true, {0, 0, 900, 0, 1, 3}},
      {"no VM, no hot storage", zero_hot, 0, true, {0, 0, 900, 0, 1, 3}},
      {"nothing measured", unknown, 5, true, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = partnerClusterMetrics(c.cluster, {.total_vms = c.total_vms}, projects, c.primary);
    EXPECT_EQ(Values(makePartnerItems("i", "partner", p)), c.want);
  }
  // With room to spare the subtraction shows: 20 TiB of capacity less 6 + 6 TiB used leaves 8 TiB.
  model::ClusterMetrics roomy = cluster;
  roomy.hot_storage_capacity_bytes = 20 * kTiB;
  auto p = partnerClusterMetrics(roomy, {.total_vms = 1}, projects, true);
  EXPECT_EQ(p.hot_storage_capacity_bytes, 8 * kTiB);
}

TEST(PartnerItemsTest, UsableStorageInTiBRoundedUp) {
  struct Case {
    std::optional<uint64_t> bytes;
    int64_t want;
  };
  // Index 4 is the usable-storage item. UINT64_MAX / 2^40 is 2^24 - 1 with a remainder, so the
  // result is 2^24, where adding 2^40 - 1 first would have wrapped to 0.
  const Case cases[] = {{std::nullopt, 0},
                        {0, 0},
                        {1, 1},
                        {kTiB, 1},
                        {kTiB + 1, 2},
                        {5 * kTiB - 1, 5},
                        // Near 2^64 the rounding must not wrap around to 0.
                        {UINT64_MAX, int64_t{1} << 24}};
  for (const Case& c : cases) {
    model::ClusterMetrics p{.usable_cluster_storage_bytes = c.bytes};
    EXPECT_EQ(makePartnerItems("i", "p", p)[4].usage_value, c.want)
        << (c.bytes ? std::to_string(*c.bytes) : "absent");
  }
}

TEST(TenantItemsTest, TwelveItemsInOrderAndZeroForWhatIsUnknown) {
  model::Usage u{.tenant_id = "t1",
                 .server_metrics = model::ServerMetrics{.vm_count = 3,
                                                        .vcpu_total = 10,
                                                        .ram_total = 4096,
                                                        .microsoft_licensed = 1,
                                                        .windows_licensed_vcpus = 4,
                                                        .gpu_tier1_count = 1,
                                                        .gpu_tier2_count = 2,
                                                        .gpu_tier3_count = 4},
                 .hot_storage_bytes = 5,
                 .cold_storage_bytes = 6,
                 .floating_ips = 7,
                 .vpn_connections = 8};
  auto items = makeTenantItems("I", "t1", u);
  std::vector<std::string> types;
  for (const auto& i : items) {
    types.push_back(i.usage_type);
    EXPECT_EQ(i.tenant_id, "t1");
    EXPECT_EQ(i.infra_id, "I");
  }
  EXPECT_EQ(types, (std::vector<std::string>{
                       "zarn_velt_vcpus", "zarn_velt_vram", "zarn_velt_vms_created",
                       "zarn_velt_windows_server_licenses", "zarn_velt_gpu", "zarn_velt_gpu_tier1",
                       "zarn_velt_gpu_tier2", "zarn_velt_gpu_tier3", "zarn_velt_vpn_connections",
                       "zarn_velt_ip_addresses", "zarn_velt_block_storage",
                       "zarn_velt_object_s3_storage"}));
  // RAM is given in MB and sent in bytes (4096 << 20). The plain GPU item is the sum of the tiers,
  // 1 + 2 + 4 = 7. The license item carries windows_licensed_vcpus (4), and floating IPs (7) come
  // after VPN connections (8).
  EXPECT_EQ(Values(items),
            (std::vector<int64_t>{10, int64_t{4096} << 20, 3, 4, 7, 1, 2, 4, 8, 7, 5, 6}));
  // An empty Usage has every measurement empty, and each of its twelve items is sent as 0.
  EXPECT_EQ(Values(makeTenantItems("I", "t1", model::Usage{})), std::vector<int64_t>(12, 0));
}

TEST(ParseInfraIDTest, AcceptedForms) {
  const std::string canonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Canonical text in either case, in braces, after an upper- or lower-case "urn:uuid:" prefix, or
  // 32 bare digits: each form parses to the same lower-case canonical text.
  for (std::string text : {canonical, std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"),
                           "{" + canonical + "}", "urn:uuid:" + canonical, "URN:UUID:" + canonical,
                           std::string("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d")}) {
    auto id = parseInfraID(text);
    ASSERT_OK(id);
    EXPECT_EQ(id->String(), canonical) << text;
  }
  // Rejected inputs are empty text, an unclosed brace, a non-hex digit in either form, braces
  // after the prefix, and leading whitespace. Every one fails with "invalid UUID".
  for (std::string text : {std::string(""), std::string("not-a-uuid"), "{" + canonical,
                           std::string("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g"),
                           std::string("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4z"),
                           "urn:uuid:{" + canonical + "}", " " + canonical}) {
    EXPECT_THAT(parseInfraID(text), tmtest::ErrorHasText("invalid UUID")) << text;
  }
}

// The context carries a logger that writes into `logs`, so Report's log lines and fields can be
// looked up after a call.
class ReportTest : public ::testing::Test {
 protected:
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  FakeReporting api;
};

TEST_F(ReportTest, PartnerItemsFirstThenEachProject) {
  model::CollectionResult r;
  r.projects = {model::Usage{.tenant_id = "t1"}, model::Usage{.tenant_id = "t2"}};
  // The id is given in upper case. The UUID sent to the service is lower-case canonical text,
  // while each item keeps infra_id exactly as given.
  const std::string infra = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  // A secondary registration still sends its six partner items, only with values of 0, so there
  // are 6 + 2 × 12 = 30 items.
  ASSERT_OK(Report(ctx, api, infra, "partner", false, r));
  ASSERT_EQ(api.calls.size(), 1u);
  EXPECT_EQ(api.calls[0].first, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  const auto& items = api.calls[0].second;
  ASSERT_EQ(items.size(), 6u + 24u);
  for (size_t i = 0; i < items.size(); ++i) {
    // Items 0 to 5 belong to the partner, 6 to 17 to t1 and 18 to 29 to t2.
    EXPECT_EQ(items[i].tenant_id, i < 6 ? "partner" : i < 18 ? "t1" : "t2");
    EXPECT_EQ(items[i].infra_id, infra);
  }
  auto bulk = logs.Find("reporting usage snapshot bulk");
  ASSERT_TRUE(bulk);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*bulk, "item_count"), "30");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*bulk, "project_count"), "2");
  EXPECT_TRUE(logs.Find("usage snapshot bulk reported successfully"));

  // Without projects: exactly the six partner items.
  ASSERT_OK(Report(ctx, api, infra, "partner", true, {}));
  // The second call adds a second entry to `calls`. An empty result gives only the six partner
  // items.
  EXPECT_EQ(api.calls[1].second.size(), 6u);
}

TEST_F(ReportTest, Failures) {
  // An id that does not parse stops Report before any request, so `calls` stays empty.
  EXPECT_THAT(Report(ctx, api, "not-a-uuid", "p", true, {}),
              tmtest::ErrorHasText("invalid infra_id \"not-a-uuid\": "));
  EXPECT_TRUE(api.calls.empty());

  // The service's error comes back with its text unchanged after the "failed to report usage
  // snapshot bulk: " prefix, and the same message is logged.
  api.fail = core::New(
      "failed to update tenants usages: tenant_id=t1, offering_item=zarn_velt_vcpus, "
      "error_code=UnknownTenant, error_message=no such tenant");
  core::Error err = Report(ctx, api, "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "p", true, {});
  EXPECT_EQ(err.text(),
            "failed to report usage snapshot bulk: failed to update tenants usages: "
            "tenant_id=t1, offering_item=zarn_velt_vcpus, error_code=UnknownTenant, "
            "error_message=no such tenant");
  EXPECT_TRUE(logs.Find("failed to report usage snapshot bulk"));
}

}  // namespace
}  // namespace reporter
