/*
 * Tests of UpdateConfiguration against the footprint fixture's fake cluster and database. SetUp
 * adds one panel storage policy, four flavors set around the VA minimums and two networks. Update
 * builds a fresh controller for each call, and StoredPolicy and Stored read the row back. The
 * cases check that valid settings are stored, that a refused setting stores nothing of its
 * request, and that flavor and network lookups carry VA-project tokens.
 */
#include "connector/internal/unit/ctrlapiunit/controller/configuration_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"
#include "connector/internal/unit/ctrlapiunit/controller/footprint_fixture_test.h"
#include "testing/error_matchers.h"

namespace controller {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

UpdateConfigurationParams UpdateParams(std::string policy, std::string flavor,
                                       std::vector<std::string> networks) {
  UpdateConfigurationParams p;
  p.storage_policy_id = std::move(policy);
  p.flavor = std::move(flavor);
  p.networks = std::move(networks);
  return p;
}

// The row's VA settings as stored: the flavor id and the network ids.
struct vaSettings {
  std::string flavor;
  std::vector<std::string> networks;
};

class ConfigurationControllerTest : public FootprintTest {
 protected:
  void SetUp() override {
    FootprintTest::SetUp();
    // The fixture data is only added when the base set-up ran.
    if (IsSkipped() || HasFatalFailure()) return;
    policy_ = cluster_.cluster.panel().resources().AddStoragePolicy({{"name", "silver"}});
    clusterfake::Nova& nova = cluster_.cluster.nova();
    // Enough RAM but one vCPU too few.
    nova.AddFlavor({{"id", "f-small"}, {"name", "small"}, {"vcpus", 1}, {"ram", 8192}});
    // Enough vCPUs but 1 MB of RAM too little.
    nova.AddFlavor({{"id", "f-thin"}, {"name", "thin"}, {"vcpus", 4}, {"ram", 4095}});
    // Exactly at both minimums, so it is accepted.
    nova.AddFlavor({{"id", "f-va"}, {"name", "va"}, {"vcpus", 2}, {"ram", 4096}});
    // Large enough but not public, so it is not listed in the VA project.
    nova.AddFlavor({{"id", "f-hidden"},
                    {"name", "hidden"},
                    {"vcpus", 8},
                    {"ram", 16384},
                    {"os-flavor-access:is_public", false}});
    net_a_ = cluster_.cluster.neutron().Add("networks", {{"name", "net-a"}});
    net_b_ = cluster_.cluster.neutron().Add("networks", {{"name", "net-b"}});
  }

  core::Error Update(const UpdateConfigurationParams& params) {
    // A new controller per call, so no call sees state left by an earlier one.
    return NewConfigurationController(NewDomain())->UpdateConfiguration(cluster_.ctx, params);
  }

  std::string StoredPolicy() {
    // COALESCE tells a null policy apart from an empty string.
    return Value("SELECT COALESCE(default_storage_policy_id, '<null>') FROM zv_config");
  }

  vaSettings Stored() {
    vaSettings s;
    // Reads both settings through the same store the controller writes with.
    EXPECT_OK(Database().WithTx(ctx(), [&](const core::Context& c, database::Executor& ex) {
      auto flavor = Database().ZarnVeltConfigStore().GetVAFlavorID(c, ex);
      if (!flavor.ok()) return flavor.error();
      auto networks = Database().ZarnVeltConfigStore().GetVANetworkIDs(c, ex);
      if (!networks.ok()) return networks.error();
      s = {*flavor, *networks};
      return core::Error();
    }));
    return s;
  }

  std::string policy_;
  std::string net_a_;
  std::string net_b_;
};

TEST_F(ConfigurationControllerTest, StoragePolicyOfThePanelIsStoredWithoutTheCluster) {
  // The request count before and after shows that a policy-only update sends no OpenStack request.
  const size_t before = cluster_.cluster.OpenStackRequests().size();
  ASSERT_OK(Update(UpdateParams(policy_, "", {})));
  EXPECT_EQ(StoredPolicy(), policy_);
  EXPECT_EQ(cluster_.cluster.OpenStackRequests().size(), before);
}

TEST_F(ConfigurationControllerTest, UnknownStoragePolicyIsRefusedAndNothingStored) {
  ASSERT_OK(Update(UpdateParams(policy_, "", {})));
  // The policy is checked first, so "nope" is refused before the flavor "va" is looked at.
  EXPECT_THAT(Update(UpdateParams("nope", "va", {})),
              tmtest::ErrorTextIs("failed to update storage policy: domain=ZarnVeltConnector "
                                  "code=StoragePolicyNotFound: storage policy with id nope not "
                                  "found"));
  EXPECT_EQ(StoredPolicy(), policy_);
  // The flavor of the refused request is not stored either.
  EXPECT_EQ(Value("SELECT va_flavor_id FROM zv_config"), "");
}

TEST_F(ConfigurationControllerTest, EmptyRequestDoesNothing) {
  ASSERT_OK(Update({}));
  // Nothing was given, so not even an empty row is made.
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "0");
}

TEST_F(ConfigurationControllerTest, NoVAProjectYetRefusesTheVASettings) {
  // Without a bootstrap there is no VA project in the database yet.
  EXPECT_THAT(Update(UpdateParams(policy_, "va", {})),
              tmtest::ErrorHasText("failed to get VA project ID for validation: "));
  // The refused VA settings keep the valid policy of the same request out as well.
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "0");
  // This makes a row with a policy but no VA project, which the next call then finds empty.
  ASSERT_OK(Update(UpdateParams(policy_, "", {})));
  // The row the policy made has no VA project to check against.
  EXPECT_THAT(Update(UpdateParams("", "va", {})),
              tmtest::ErrorTextIs("failed to get VA project ID for validation: the VA project is "
                                  "not set up yet"));
}

TEST_F(ConfigurationControllerTest, VASettingsAreCheckedInTheVAProject) {
  // Bootstrap sets up the VA project; its id is read to compare with the scope of each lookup's
  // token.
  ASSERT_OK(NewBootstrap(NewDomain())(cluster_.ctx));
  const std::string project = Value("SELECT va_project_id FROM zv_config");

  struct Case {
    UpdateConfigurationParams params;
    std::string error;  // empty: accepted
    vaSettings want;    // stored afterwards
  };
  const std::string small_error =
      "flavor \"small\" (f-small) does not meet VA minimum requirements: needs ≥2 vCPUs and "
      "≥4096 MB RAM, got 1 vCPUs and 8192 MB RAM";
  // The cases run in order against the same row, so each `want` is the state left by the cases
  // before it. For example, "small" is refused and the row keeps the "f-va" stored by the first
  // case.
  const std::vector<Case> cases = {
      {UpdateParams("", "va", {}), "", {"f-va", {}}},
      {UpdateParams("", "f-va", {}), "", {"f-va", {}}},
      {UpdateParams("", "small", {}), small_error, {"f-va", {}}},
      {UpdateParams("", "thin", {}),
       "flavor \"thin\" (f-thin) does not meet VA minimum requirements: needs ≥2 vCPUs and "
       "≥4096 MB RAM, got 4 vCPUs and 4095 MB RAM",
       {"f-va", {}}},
      {UpdateParams("", "hidden", {}),
       "flavor \"hidden\" not found or not visible in the VA project",
       {"f-va", {}}},
      // Only networks: the stored flavor stays.
      {UpdateParams("", "", {"net-b", net_a_, "net-b"}), "", {"f-va", {net_b_, net_a_, net_b_}}},
      {UpdateParams("", "", {"net-a", "net-c"}),
       "network \"net-c\" not found or not visible in the VA project",
       {"f-va", {net_b_, net_a_, net_b_}}},
      // Only a flavor: the stored networks stay.
      {UpdateParams("", "f-va", {}), "", {"f-va", {net_b_, net_a_, net_b_}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.flavor + " " + ::testing::PrintToString(c.params.networks));
    core::Error err = Update(c.params);
    if (c.error.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_THAT(err, tmtest::ErrorTextIs(c.error));
    }
    const vaSettings got = Stored();
    EXPECT_EQ(got.flavor, c.want.flavor);
    EXPECT_EQ(got.networks, c.want.networks);
  }

  // Every look-up ran with a token of the VA project.
  size_t lookups = 0;
  // Each lookup's token is mapped back to its project through the fake keystone.
  for (const auto& r : cluster_.cluster.OpenStackRequests()) {
    const bool flavors = r.path.find("/flavors/detail") != std::string::npos;
    const bool networks = r.path.find("/v2.0/networks") != std::string::npos;
    if (!flavors && !networks) continue;
    ++lookups;
    EXPECT_EQ(cluster_.cluster.keystone().ScopeOf(r.headers.Get("X-Auth-Token")).project_id,
              project)
        << r.path;
  }
  // Guards against passing with no lookup checked at all.
  EXPECT_GT(lookups, 0u);
}

// A request is stored whole or not at all: a valid storage policy beside a refused VA setting
// leaves the row as it was.
TEST_F(ConfigurationControllerTest, ARefusedVASettingKeepsTheValidPolicyOfTheRequestOut) {
  ASSERT_OK(NewBootstrap(NewDomain())(cluster_.ctx));
  // The baseline that every refused case below must leave in place: the first policy, "f-va" and
  // net-a.
  ASSERT_OK(Update(UpdateParams(policy_, "va", {"net-a"})));
  // A second policy the panel does have, so each case fails only on its VA setting.
  const std::string gold =
      cluster_.cluster.panel().resources().AddStoragePolicy({{"name", "gold"}});
  struct Case {
    UpdateConfigurationParams params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {UpdateParams(gold, "nope", {}),
       "flavor \"nope\" not found or not visible in the VA project"},
      {UpdateParams(gold, "small", {}),
       "flavor \"small\" (f-small) does not meet VA minimum "
       "requirements: needs ≥2 vCPUs and ≥4096 MB RAM, got 1 "
       "vCPUs and 8192 MB RAM"},
      {UpdateParams(gold, "", {"net-b", "net-c"}),
       "network \"net-c\" not found or not visible in the VA project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.flavor + " " + ::testing::PrintToString(c.params.networks));
    EXPECT_THAT(Update(c.params), tmtest::ErrorTextIs(c.error));
    EXPECT_EQ(StoredPolicy(), policy_);
    const vaSettings got = Stored();
    EXPECT_EQ(got.flavor, "f-va");
    EXPECT_THAT(got.networks, ElementsAre(net_a_));
  }
  // The same policy with valid settings is stored with them.
  ASSERT_OK(Update(UpdateParams(gold, "", {"net-b"})));
  EXPECT_EQ(StoredPolicy(), gold);
  EXPECT_THAT(Stored().networks, ElementsAre(net_b_));
}

}  // namespace
}  // namespace controller
