/*
 * Tests StepFaults on a whole fake Cluster through the real OpenStack client. The fixture logs in
 * with the cluster's configured domain credentials and adds one security group to the cluster's
 * Neutron store. AddRule posts one security group rule into that group, which is one change per
 * call. The tests check that each fault kind hits exactly the armed change and leaves the expected
 * rules behind, that reads and logins are not counted, and that the latency, the call log and the
 * fire hook behave as declared. A last test checks Inventory's Diff markers and Where lookup.
 */
#include "testing/clusterfake/step_faults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "pkg/http/httpc/client.h"
#include "testing/clusterfake/cluster.h"
#include "testing/clusterfake/inventory.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StepFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ClusterConfig cfg = cluster.Config();
    sdi::Credentials c;
    c.username = cfg.username;
    c.password = core::Secret(cfg.password);
    c.domain_id = cfg.domain_id;
    // The token is scoped to the domain.
    c.scope.domain_id = cfg.domain_id;
    auto url = urlx::Parse(cfg.address);
    ASSERT_OK(url);
    auto login = sdi::Authenticate(core::Context::Background(), *url,
                                   httpc::ClientBuilder(clocking::Real()).Build(), c,
                                   {sdi::WithCommonEndpointOpts({"", "internal"})});
    ASSERT_OK(login);
    // The close function is kept so TearDown can end the login.
    client_ = login->client;
    close_ = login->close;
    group_ = cluster.neutron().Add("security-groups", {{"name", "default"}, {"project_id", "p1"}});
  }
  void TearDown() override {
    if (close_) close_();
  }

  // Each call sends the single POST that the next test's Log shows, so each call is exactly one
  // change.
  core::Error AddRule(int port) {
    neutron::SecurityGroupRuleCreateOpts o{.direction = "ingress",
                                           .ethertype = "IPv4",
                                           .security_group_id = group_,
                                           .port_range_min = port,
                                           .port_range_max = port,
                                           .protocol = "tcp",
                                           .project_id = "p1"};
    // Only the error is kept; the created rule is not needed.
    return client_.NetworkService("", {}).SecurityGroupRules().Create(ctx_, o).error();
  }

  Cluster cluster;
  core::Context ctx_ = core::Context::Background();
  sdi::Client client_;
  sdi::CloseFunc close_;
  std::string group_;
};

// Each kind of fault hits exactly the n-th change: a failed or dropped change is not made, a
// change dropped after the fact is made although its caller saw no answer; after a kill no
// later change is made until the next Arm or Reset.
TEST_F(StepFaultsTest, FaultsTheNthChangeOnly) {
  struct Case {
    const char* name;
    StepFaults::Kind kind;
    size_t rules_made;  // of the three attempted
  } cases[] = {
      {"fail", StepFaults::Kind::kFail, 2},
      {"drop", StepFaults::Kind::kDrop, 2},
      {"drop after", StepFaults::Kind::kDropAfter, 3},
      {"kill", StepFaults::Kind::kKill, 2},
  };
  // Shared across the cases, so no two rules have the same port.
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshot taken before the fault, so the diff below counts only this case's rules.
    const Inventory before = Inventory::Of(cluster);
    // The first AddRule is change 1 and passes; the second is change 2 and gets the fault.
    cluster.faults().Arm(2, c.kind);
    EXPECT_OK(AddRule(port++));
    // Every kind leaves the caller with an error: a 500, or no answer at all.
    EXPECT_FALSE(AddRule(port++).ok());
    EXPECT_TRUE(cluster.faults().Fired());
    const bool killed = c.kind == StepFaults::Kind::kKill;
    // After a kill, the third change is dropped before it is made, so its caller sees an error.
    EXPECT_EQ(AddRule(port++).ok(), !killed);
    // The change dropped after a kill is still counted, since counting comes before the kill
    // check.
    EXPECT_EQ(cluster.faults().Changes(), 3u);
    // Example: kFail makes rules 1 and 3 (2); kDropAfter makes all three (3); kKill makes 1 and 2
    // but not 3 (2).
    EXPECT_EQ(Diff(before, Inventory::Of(cluster)).size(), c.rules_made);
    cluster.faults().Reset();
    // This rule exists before the next case takes its own snapshot, so it does not enter that
    // diff.
    EXPECT_OK(AddRule(port++)) << "a reset ends the kill";
  }
}

TEST_F(StepFaultsTest, ReadsAndLoginsAreNotChanges) {
  // Restarts the count after the login done in SetUp.
  cluster.faults().Reset();
  ASSERT_OK(client_.NetworkService("", {}).SecurityGroupRules().List(ctx_, {}));
  EXPECT_EQ(cluster.faults().Changes(), 0u);
  ASSERT_OK(AddRule(22));
  // Log holds the path only; the rule's POST is the single change.
  EXPECT_THAT(cluster.faults().Log(), ElementsAre("POST /network/v2.0/security-group-rules"));
  // Only the two login endings are exempt; the trailing slash in the PATCH path does not matter.
  for (const auto& [method, path, change] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"POST", "/v3/auth/tokens", false},
           {"POST", "/api/v2/login", false},
           {"GET", "/v3/projects", false},
           {"PATCH", "/api/v2/domains/d/idp/i/", true},
           {"PUT", "/v3/projects/p/groups/g/roles/r", true},
           {"DELETE", "/v3/groups/g", true}}) {
    EXPECT_EQ(StepFaults::IsChange(method, path), change) << method << " " << path;
  }
}

// Every request is logged with its query and answered late; the hook runs when the fault
// fires, before the faulted change.
TEST_F(StepFaultsTest, CallsLatencyAndTheHookOfTheFault) {
  int fired = 0;
  size_t rules_when_fired = 0;
  cluster.faults().OnFire([&] {
    ++fired;
    // Reads the store at the moment the hook runs.
    rules_when_fired = Inventory::Of(cluster).Count("neutron/security-group-rules");
  });
  // Applies to both requests below, so together they take at least 40 ms.
  cluster.faults().SetLatency(std::chrono::milliseconds(20));
  cluster.faults().Arm(1, StepFaults::Kind::kDropAfter);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_OK(
      client_.NetworkService("", {}).SecurityGroupRules().List(ctx_, {.direction = "egress"}));
  EXPECT_FALSE(AddRule(22).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(fired, 1);
  // Zero, because the hook runs before the faulted POST reaches the handler.
  EXPECT_EQ(rules_when_fired, 0u);
  // Unlike Log, Calls keeps the query and includes the GET.
  EXPECT_THAT(cluster.faults().Calls(),
              ElementsAre("GET /network/v2.0/security-group-rules?direction=egress",
                          "POST /network/v2.0/security-group-rules"));
  cluster.faults().Reset();
  // Reset clears the call log as Arm does.
  EXPECT_THAT(cluster.faults().Calls(), IsEmpty());
}

TEST(Inventory, DiffNamesWhatWasMadeRemovedAndChanged) {
  Inventory a, b;
  a.Put("neutron/networks", "n1", {{"name", "a"}});
  a.Put("neutron/networks", "n2", {{"name", "b"}});
  b.Put("neutron/networks", "n2", {{"name", "B"}});
  b.Put("keystone/groups", "g1", {{"name", "grp"}});
  // "+" marks an id that only the second inventory has, "-" one that only the first has, and "~"
  // one whose item differs.
  EXPECT_THAT(Diff(a, b), ElementsAre("+ keystone/groups g1", "- neutron/networks n1",
                                      "~ neutron/networks n2"));
  EXPECT_THAT(Diff(a, a), IsEmpty());
  // Where finds items by the value of a field.
  EXPECT_EQ(b.Where("keystone/groups", "name", "grp").size(), 1u);
}

}  // namespace
}  // namespace clusterfake
