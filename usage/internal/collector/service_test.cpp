#include "usage/internal/collector/service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "pkg/http/httpc/client.h"
#include "testing/clusterfake/cinder.h"
#include "testing/clusterfake/neutron.h"
#include "testing/clusterfake/nova.h"
#include "testing/clusterfake/prometheus_fake.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"
#include "usage/internal/collector/prometheus_scalar.h"

namespace collector {
namespace {

using nlohmann::json;

TEST(ExtractGPUCountTest, ReadsTheAliasCount) {
  struct Case {
    json flavor;
    int64_t want;
  };
  // Traces: "a100:+3" drops the plus sign and gives 3, and "t4:-2" stays -2 because
  // extractGPUCount does not clamp. "t4:2:3" fails because from_chars stops at the second colon
  // before the end, and "t4: 2" fails on the space. The numeric alias 4 and the string extra_specs
  // read as empty through IfReadable, which leaves no colon. The 20-digit count overflows int64
  // and reads 0.
  const Case cases[] = {
      {{{"extra_specs", {{"pci_passthrough:alias", "a100:4"}}}}, 4},
      {{{"extra_specs", {{"pci_passthrough:alias", "a100:+3"}}}}, 3},
      {{{"extra_specs", {{"pci_passthrough:alias", "t4:-2"}}}}, -2},
      {{{"extra_specs", {{"pci_passthrough:alias", "t4:two"}}}}, 0},
      {{{"extra_specs", {{"pci_passthrough:alias", "t4:2:3"}}}}, 0},
      {{{"extra_specs", {{"pci_passthrough:alias", "t4: 2"}}}}, 0},
      {{{"extra_specs", {{"pci_passthrough:alias", "t4"}}}}, 0},
      {{{"extra_specs", {{"pci_passthrough:alias", ""}}}}, 0},
      {{{"extra_specs", {{"pci_passthrough:alias", 4}}}}, 0},
      {{{"extra_specs", {{"pci_passthrough:alias", "t4:99999999999999999999"}}}}, 0},
      {{{"extra_specs", "a:1"}}, 0},
      {{{"extra_specs", json::object()}}, 0},
      {json::object(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(extractGPUCount(c.flavor), c.want) << c.flavor.dump();
}

TEST(ServerTest, CountedStatusesAndTheEmbeddedFlavor) {
  // The status match is case-sensitive, so lowercase "shelved" is still counted.
  for (const char* s : {"ACTIVE", "SHUTOFF", "ERROR", "BUILD", "PAUSED", "shelved"}) {
    EXPECT_TRUE(IsCounted(s)) << s;
  }
  for (const char* s : {"SHELVED", "SHELVED_OFFLOADED", "DELETED"}) EXPECT_FALSE(IsCounted(s)) << s;

  nova::Server s;
  s.id = "vm-1";
  // 3.9 is cut toward zero to 3. The string "2048" is no number and leaves ram at 0, and the
  // numeric original_name reads as empty. The tag match is case-sensitive, so "Microsoft_Licensed"
  // does not set the flag.
  s.flavor = R"({"vcpus":3.9,"ram":"2048","original_name":7})";
  s.tags = std::vector<std::string>{"Microsoft_Licensed"};
  EXPECT_EQ(FromNova(core::Context::Background(), s), (Server{.id = "vm-1",
                                                              .vcpus = 3,
                                                              .ram = 0,
                                                              .flavor_name = "",
                                                              .gpu_count = 0,
                                                              .microsoft_licensed = false}));
  // 2^64 - 1 fits no int64 and, as a double, lies above the 9.2e18 bound, so vcpus stays 0. -2.5
  // truncates to -2, which FromNova keeps. An array of extra specs reads as empty and gives no
  // GPUs.
  s.flavor = R"({"vcpus":18446744073709551615,"ram":-2.5,"extra_specs":[1]})";
  EXPECT_EQ(FromNova(core::Context::Background(), s), (Server{.id = "vm-1",
                                                              .vcpus = 0,
                                                              .ram = -2,
                                                              .flavor_name = "",
                                                              .gpu_count = 0,
                                                              .microsoft_licensed = false}));
  // Text that is no JSON fails the decode, leaving only the id set.
  s.flavor = "not JSON";
  EXPECT_EQ(FromNova(core::Context::Background(), s), (Server{.id = "vm-1"}));
  // 1e300 is finite but beyond the bound, so vcpus is 0, while the other fields read normally and
  // the exact tag is found.
  s.flavor = R"({"vcpus":1e300,"ram":512,"original_name":"m1"})";
  s.tags = std::vector<std::string>{"x", "microsoft_licensed"};
  EXPECT_EQ(FromNova(core::Context::Background(), s), (Server{.id = "vm-1",
                                                              .vcpus = 0,
                                                              .ram = 512,
                                                              .flavor_name = "m1",
                                                              .gpu_count = 0,
                                                              .microsoft_licensed = true}));
}

// The CPU information of a hypervisor is read leniently: what is not an integer count of an
// object topology reads as 0, as do cores that no 64-bit integer holds; the other hypervisors
// are still read.
TEST(HypervisorTest, TopologyCountsAreIntegersOrZero) {
  tmtest::SdiEnv env;
  clusterfake::Nova nova{env.keystone};
  const json topologies[] = {
      {{"topology", {{"sockets", 2}, {"cores", 8}, {"threads", 2}}}},
      {{"topology", {{"sockets", 2}, {"cores", "8"}}}},
      {{"topology", {{"sockets", 2.0}, {"cores", 8}}}},
      {{"topology", {{"sockets", 18446744073709551615u}, {"cores", 8}}}},
      {{"topology", {{"sockets", 4611686018427387904}, {"cores", 4}}}},
      {{"topology", json::array({2, 8})}},
      {{"arch", "x86_64"}},
  };
  int n = 0;
  for (const json& cpu : topologies) {
    // Each id ends in its own digit, so EachOnce keeps all seven hypervisors; with a shared id,
    // every later one would be dropped.
    nova.AddHypervisor({{"id", "5b6c7d8e-0000-4000-8000-00000000000" + std::to_string(++n)},
                        {"hypervisor_hostname", "h" + std::to_string(n)},
                        {"cpu_info", cpu}});
  }
  auto c = env.Login();
  ASSERT_OK(c);
  service svc(c->ComputeService("", {}), sdi::BlockStorageService(), sdi::NetworkService(), nullptr,
              prometheus::NewAPI(*urlx::ParseRequestURI("http://127.0.0.1:9"), env.Http()));
  auto list = svc.ListHypervisors(env.ctx);
  ASSERT_OK(list);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const Hypervisor& h : *list) got.emplace_back(h.sockets, h.cores);
  // Cores that no 64-bit integer holds stop at the largest count, never wrap nor vanish.
  const std::vector<std::pair<int64_t, int64_t>> want = {
      {2, 16}, {2, 0}, {0, 0}, {0, 0}, {4611686018427387904, INT64_MAX}, {0, 0}, {0, 0}};
  EXPECT_EQ(got, want);
}

// A negative count from the cluster is no measurement: billed, it would lower the sums. The
// list that holds it fails, and with it the measurement.
TEST(NegativeValuesTest, AreRefused) {
  tmtest::SdiEnv env;
  clusterfake::Nova nova{env.keystone};
  clusterfake::Cinder cinder{env.keystone};
  std::string vm = nova.AddServer("vm", "ACTIVE");
  nova.SetServerField(vm, "tenant_id", "p-1");
  // Each of the three lists gets one negative value, all in project p-1: vcpus -4 on the server,
  // -2 sockets on the hypervisor and size -10 on the volume.
  nova.SetServerField(vm, "flavor", {{"vcpus", -4}, {"ram", 512}});
  nova.AddHypervisor({{"id", "5b6c7d8e-0000-4000-8000-000000000001"},
                      {"hypervisor_hostname", "h1"},
                      {"cpu_info", {{"topology", {{"sockets", -2}, {"cores", 8}}}}}});
  std::string volume = cinder.AddVolume({{"size", -10}, {"os-vol-tenant-attr:tenant_id", "p-1"}});
  // The collector runs in a project's scope: block storage has no endpoint in a domain's.
  const sdi::Credentials creds = env.ProjectCredentials();
  auto c = env.Login({}, &creds);
  ASSERT_OK(c);
  service svc(c->ComputeService("", {}), c->BlockStorageService("", {}), sdi::NetworkService(),
              nullptr,
              prometheus::NewAPI(*urlx::ParseRequestURI("http://127.0.0.1:9"), env.Http()));
  auto servers = svc.ListServers(env.ctx, "p-1");
  EXPECT_THAT(servers, tmtest::ErrorTextIs("failed to get servers: server \"" + vm +
                                           "\" has a negative flavor"));
  // Its VMs were counted all the same: they are the project's, never the partner's.
  const auto* unmeasured = core::As<UnmeasuredServersError>(servers.error());
  ASSERT_NE(unmeasured, nullptr);
  // The negative VM is itself among the counted, so the count is 1.
  EXPECT_EQ(unmeasured->counted_vms(), 1);
  // The hypervisor list takes no project, and the negative topology fails it with the first
  // offender's id.
  EXPECT_THAT(svc.ListHypervisors(env.ctx),
              tmtest::ErrorTextIs("failed to get hypervisors: hypervisor "
                                  "\"5b6c7d8e-0000-4000-8000-000000000001\" has a negative CPU "
                                  "topology"));
  EXPECT_THAT(
      svc.TotalVolumesBytes(env.ctx, "p-1"),
      tmtest::ErrorTextIs("failed to get volumes: volume \"" + volume + "\" has a negative size"));
}

TEST(PrometheusValueTest, ByteCountsAndCounts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bytes {
    double v;
    std::optional<uint64_t> want;
    const char* error;
  };
  // Byte counts truncate (1.9 gives 1) and keep values above 2^32 exactly. Any negative fails,
  // even -0.4, whose text prints as -0. 1e20 exceeds the largest uint64 and is refused, as NaN and
  // infinity are.
  const Bytes bytes[] = {
      {0, 0, ""},
      {1.9, 1, ""},
      {1099511627777.0, 1099511627777u, ""},
      {-5, std::nullopt, "cold storage bytes negative: -5"},
      {-0.4, std::nullopt, "cold storage bytes negative: -0"},
      // No byte count can be made of these; converting them would be undefined.
      {nan, std::nullopt, "cold storage bytes is not a byte count: nan"},
      {inf, std::nullopt, "cold storage bytes is not a byte count: inf"},
      {1e20, std::nullopt, "cold storage bytes is not a byte count: 1e+20"},
  };
  for (const Bytes& c : bytes) {
    auto got = ToByteCount(c.v, "cold storage bytes");
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_THAT(got, tmtest::ErrorHasText(c.error));
    }
  }
  struct Count {
    double v;
    std::optional<int64_t> want;
  };
  // Counts round to the nearest integer, with 41.5 giving 42 and 41.4 giving 41. Negatives, NaN,
  // -inf and 1e19, which is above the int64 maximum, all fail.
  const Count counts[] = {
      {41.5, 42}, {41.4, 41},          {-2.5, std::nullopt}, {0, 0},
      {3, 3},     {nan, std::nullopt}, {-inf, std::nullopt}, {1e19, std::nullopt}};
  for (const Count& c : counts) {
    auto got = ToRoundedCount(c.v, "cluster VM count");
    EXPECT_EQ(got.ok() ? std::optional<int64_t>(*got) : std::nullopt, c.want) << c.v;
  }
}

TEST(PrometheusScalarTest, FirstSampleOfAVectorElseZero) {
  httpfake::Server server;
  clusterfake::Prometheus prom(server);
  // Only the first sample of a vector counts, so "two" gives 12.5, not 15.5 or 3. An empty vector
  // and a result of scalar type both read 0, and a query error passes the server's text through.
  prom.SetVector("two", {{{{"a", "1"}}, 12.5}, {{{"a", "2"}}, 3}});
  prom.SetResult("scalar", "scalar", json::array({1700000000, "7"}));
  prom.SetError("bad(", "bad_data", "parse error");
  auto api = prometheus::NewAPI(*urlx::ParseRequestURI(prom.Url()),
                                httpc::ClientBuilder(clocking::Real()).Build());
  const core::Context ctx = core::Context::Background();
  auto two = queryPrometheusScalar(ctx, api, "two");
  ASSERT_OK(two);
  EXPECT_EQ(*two, 12.5);
  auto empty = queryPrometheusScalar(ctx, api, "nothing");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, 0);
  auto scalar = queryPrometheusScalar(ctx, api, "scalar");
  ASSERT_OK(scalar);
  EXPECT_EQ(*scalar, 0);
  EXPECT_THAT(queryPrometheusScalar(ctx, api, "bad("), tmtest::ErrorHasText("parse error"));
}

// The network lists over the fake networking service.
class NetworkCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = env.Login();
    ASSERT_OK(c);
    svc = std::make_unique<service>(
        sdi::ComputeService(), sdi::BlockStorageService(), c->NetworkService("", {}), nullptr,
        prometheus::NewAPI(*urlx::ParseRequestURI("http://127.0.0.1:9"), env.Http()));
  }
  tmtest::SdiEnv env;
  clusterfake::Neutron neutron{env.keystone};
  std::unique_ptr<service> svc;
};

TEST_F(NetworkCountTest, ReadsEveryPageAndCountsEachItemOnce) {
  // With two items per page, the five p1 floating IPs span three pages, so every page must be read
  // to reach 5. The tenant filter leaves out the p2 IP.
  neutron.SetPageSize(2);
  for (int i = 0; i < 5; ++i) neutron.Add("floatingips", {{"tenant_id", "p1"}});
  neutron.Add("floatingips", {{"tenant_id", "p2"}});
  for (int i = 0; i < 3; ++i) neutron.Add("ipsec-site-connections", {{"tenant_id", "p1"}});
  auto ips = svc->CountFloatingIPs(env.ctx, "p1");
  ASSERT_OK(ips);
  EXPECT_EQ(*ips, 5);
  auto vpn = svc->CountVPNConnections(env.ctx, "p1");
  ASSERT_OK(vpn);
  EXPECT_EQ(*vpn, 3);

  // A page that shows an item twice (a list that changed between pages) counts it once.
  json ip = {{"id", "fip-1"}, {"tenant_id", "p3"}};
  // The injected reply lists fip-1 twice on one page, and EachOnce counts it once.
  neutron.Inject("GET", "floatingips",
                 {httpfake::Reply::Json(200, json{{"floatingips", {ip, ip}}}.dump())});
  auto once = svc->CountFloatingIPs(env.ctx, "p3");
  ASSERT_OK(once);
  EXPECT_EQ(*once, 1);
}

TEST_F(NetworkCountTest, AnEmptyProjectIsRefusedBeforeAnythingIsSent) {
  neutron.Add("floatingips", {{"tenant_id", "p1"}});
  // Comparing the request count before and after shows that the four refusals sent nothing to the
  // fake server.
  const size_t before = env.server.Requests().size();
  EXPECT_THAT(svc->CountFloatingIPs(env.ctx, ""),
              tmtest::ErrorHasText("failed to get floating IPs: project id is empty"));
  EXPECT_THAT(svc->CountVPNConnections(env.ctx, ""),
              tmtest::ErrorHasText("failed to get VPN connections: project id is empty"));
  EXPECT_THAT(svc->ListServers(env.ctx, ""),
              tmtest::ErrorHasText("failed to get servers: project id is empty"));
  EXPECT_THAT(svc->TotalVolumesBytes(env.ctx, ""),
              tmtest::ErrorHasText("failed to get volumes: project id is empty"));
  EXPECT_EQ(env.server.Requests().size(), before);
}

}  // namespace
}  // namespace collector
