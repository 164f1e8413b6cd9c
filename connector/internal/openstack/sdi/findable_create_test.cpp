// Creates of objects that can be found again (projects, groups, users, QoS policies): after a
// failure that may have come after the service made the object, the runner looks for it before
// it sends the create again, so one create never makes two objects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connector/internal/openstack/sdi/identity_service.h"
#include "connector/internal/openstack/sdi/network_service.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/neutron.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/clusterfake/step_faults.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using clusterfake::StepFaults;

struct FindableCreateEnv {
  FindableCreateEnv() {
    env.keystone.SetTokenLife(std::chrono::seconds(599));
    faults.Attach(env.server);
  }

  core::Error Start() {
    auto c = env.Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
    if (!c.ok()) return c.error();
    client = *c;
    return {};
  }

  tmtest::SdiEnv env;
  clusterfake::KeystoneResources res{env.keystone};
  clusterfake::Neutron neutron{env.keystone};
  StepFaults faults;
  Client client;
};

struct FindableCreateCase {
  const char* name;
  std::function<core::Error(FindableCreateEnv&)> create;
  // How many objects of the created name exist.
  std::function<size_t(FindableCreateEnv&)> count;
};

// The objects of `kind` named `name` on the environment's fakes.
size_t CountNamed(FindableCreateEnv& e, const std::string& kind, const std::string& name) {
  clusterfake::Inventory inv;
  e.res.Snapshot(inv);
  e.neutron.Snapshot(inv);
  return inv.Where(kind, "name", name).size();
}

TEST(FindableCreate, AnUncertainFailureIsFollowedByALookNotASecondObject) {
  const std::string domain = "d-default";
  const std::vector<FindableCreateCase> cases = {
      {"projects.create",
       [&](FindableCreateEnv& e) {
         return e.client.IdentityService("", {})
             .Projects()
             .Create(e.env.ctx, {.name = "tenant", .domain_id = domain})
             .error();
       },
       [](FindableCreateEnv& e) { return CountNamed(e, "keystone/projects", "tenant"); }},
      {"groups.create",
       [&](FindableCreateEnv& e) {
         return e.client.IdentityService("", {})
             .Groups()
             .Create(e.env.ctx, {.name = "grp", .domain_id = domain})
             .error();
       },
       [](FindableCreateEnv& e) { return CountNamed(e, "keystone/groups", "grp"); }},
      {"users.create",
       [&](FindableCreateEnv& e) {
         return e.client.IdentityService("", {})
             .Users()
             .Create(e.env.ctx, {.name = "va-user", .domain_id = domain})
             .error();
       },
       [](FindableCreateEnv& e) { return CountNamed(e, "keystone/users", "va-user"); }},
      {"qos-policies.create",
       [](FindableCreateEnv& e) {
         return e.client.NetworkService("", {})
             .QoSPolicies()
             .Create(e.env.ctx, {.name = "limit-200mbps-p1", .tenant_id = "p1"})
             .error();
       },
       [](FindableCreateEnv& e) {
         return CountNamed(e, "neutron/qos-policies", "limit-200mbps-p1");
       }},
  };
  for (const FindableCreateCase& c : cases) {
    for (StepFaults::Kind kind : {StepFaults::Kind::kDropAfter, StepFaults::Kind::kFail}) {
      SCOPED_TRACE(std::string(c.name) +
                   (kind == StepFaults::Kind::kDropAfter ? ": answer lost" : ": 500, not made"));
      FindableCreateEnv e;
      e.res.Add("domains", {{"id", domain}, {"name", "Default"}});
      ASSERT_OK(e.Start());
      e.faults.Arm(1, kind);
      core::Error err = core::New("not run");
      tmtest::AdvanceUntilDone(
          e.env.clock, [&] { err = c.create(e); }, std::chrono::seconds(1));
      EXPECT_OK(err) << ::testing::PrintToString(e.env.logs.Messages());
      EXPECT_TRUE(e.faults.Fired());
      EXPECT_EQ(c.count(e), 1u);
      // Made by the first attempt: found, not sent again. Not made: sent once more.
      const size_t creates = kind == StepFaults::Kind::kDropAfter ? 1u : 2u;
      EXPECT_EQ(e.faults.Changes(), creates);
    }
  }
}

}  // namespace
}  // namespace sdi
