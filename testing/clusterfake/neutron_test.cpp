// The Neutron fake against recorded answers of the networking service.
#include "testing/clusterfake/neutron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// The project of the recordings.
constexpr const char* kProject = "7e1c3b2a9f6d4e8c8b5a4d3c2b1a0f9e";

// Sets up the fake as the fixture's "setup" says, replays its request with a token of the
// scope it names, and compares the answer with the recording.
void Check(const std::string& name) {
  // The trace names the fixture in every failure below, since one test runs Check for many.
  SCOPED_TRACE(name);
  tmtest::SdiEnv env;
  Neutron neutron(env.keystone);
  auto f = LoadFixture(name);
  ASSERT_OK(f);
  const json& setup = f->setup;
  // Extensions are removed first, before any object or quota is set.
  for (const auto& ext : setup.value("remove_extensions", json::array())) {
    neutron.RemoveExtension(ext.get<std::string>());
  }
  const json quotas = setup.value("quotas", json::object());
  // "quotas" maps each project to its counters, set as an update would set them.
  for (const auto& [project, counters] : quotas.items()) neutron.SetQuota(project, counters);
  if (setup.contains("policy")) {
    // "policy" gives the id of a QoS policy of the recorded project.
    neutron.Add("qos-policies", {{"id", setup["policy"]}, {"project_id", kProject}});
  }
  if (setup.contains("default_policy_of")) {
    // "default_policy_of" names a project that already has a default QoS policy named "first".
    neutron.Add(
        "qos-policies",
        {{"name", "first"}, {"project_id", setup["default_policy_of"]}, {"is_default", true}});
  }
  if (setup.contains("security_group")) {
    neutron.Add("security-groups", {{"id", setup["security_group"]}, {"project_id", kProject}});
  }
  // "networks" is a count: that many networks n0, n1, ... of the recorded project.
  for (int i = 0; i < setup.value("networks", 0); ++i) {
    neutron.Add("networks", {{"name", "n" + std::to_string(i)}, {"project_id", kProject}});
  }
  // "rbac_policies" is a count: one network with that many access_as_external policies, for t-1,
  // t-2 and so on, so the first one makes it external.
  if (setup.value("rbac_policies", 0) > 0) {
    const std::string net = neutron.Add("networks", {{"project_id", kProject}});
    for (int i = 0; i < setup.value("rbac_policies", 0); ++i) {
      neutron.Add("rbac-policies", {{"action", "access_as_external"},
                                    {"object_type", "network"},
                                    {"object_id", net},
                                    {"target_tenant", "t-" + std::to_string(i + 1)},
                                    {"project_id", kProject}});
    }
  }
  // A token scoped to the user's domain unless the setup's "scope" is "project".
  sdi::Credentials creds = env.DomainCredentials();
  if (setup.value("scope", "domain") == "project") {
    creds.scope = sdi::Scope();
    creds.scope.project_id = kProject;
  }
  auto c = env.Login({}, &creds);
  ASSERT_OK(c);
  // The request goes through the client's network service to the fake's /network endpoint; status
  // and answer are then compared with the recording.
  auto got = Replay(env.ctx, c->NetworkService("", {}).holder(),
                    env.keystone.InternalBase() + "/network", *f);
  ASSERT_OK(got);
  EXPECT_THAT(Differences(*f, got->status, got->answer), ::testing::IsEmpty());
}

// Each fixture runs on a fresh environment and fake, so no setup carries over.
TEST(NeutronFake, AnswersAsTheServiceDoes) {
  for (const char* name : {
           "neutron/qos-policy-create-domain-scope.json",
           "neutron/bandwidth-limit-rules-list-by-direction.json",
           "neutron/bandwidth-limit-rule-create.json",
           "neutron/quota-update-without-vpnaas.json",
           "neutron/ipsec-site-connections-without-vpnaas.json",
           "neutron/quota-delete-unset.json",
           "neutron/quotas-list.json",
           "neutron/qos-policy-second-default.json",
           "neutron/rbac-policies-list-limit-ignored.json",
           "neutron/networks-list-first-page.json",
           "neutron/rbac-policy-create-security-group.json",
       }) {
    Check(name);
  }
}

}  // namespace
}  // namespace clusterfake
