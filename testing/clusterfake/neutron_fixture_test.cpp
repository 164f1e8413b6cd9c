// The Neutron fake against the networking service's recorded answers (fixtures/neutron): every
// call the connector makes of it, with the errors it relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/neutron.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// The project the recordings act for.
constexpr const char* kRecordedProject = "7e1c3b2a9f6d4e8c8b5a4d3c2b1a0f9e";

// Each request on a fresh fake holding what the recording's setup names ("add": objects of a
// collection, "bandwidth_limit_rules": rules of a policy, each id kept under its "as"), sent
// with a token of the setup's "scope" (the user's domain unless "project") or, with "token":
// false, without one.
TEST(NeutronFixtureTest, AnswersLikeTheRecordedService) {
  const char* const names[] = {
      "network-get.json",
      "network-get-unknown.json",
      "network-get-external-by-policy.json",
      "networks-list-by-name.json",
      "network-delete.json",
      "network-delete-in-use.json",
      "ports-list-by-device.json",
      "port-delete.json",
      "floatingips-list-by-project.json",
      "floatingip-delete-unknown.json",
      "routers-list-by-project.json",
      "router-remove-interface.json",
      "router-remove-interface-unknown-subnet.json",
      "router-delete.json",
      "security-groups-list-by-name.json",
      "security-group-delete.json",
      "security-group-rule-create.json",
      "security-group-rule-create-duplicate.json",
      "security-group-rule-create-all-ports.json",
      "security-group-rules-list-by-group.json",
      "security-group-rule-delete.json",
      "qos-policies-list-by-name.json",
      "qos-policy-update.json",
      "qos-policy-delete.json",
      "qos-policy-delete-unknown.json",
      "bandwidth-limit-rule-update.json",
      "rbac-policy-create-network.json",
      "rbac-policy-delete.json",
      "extensions-list.json",
      "ipsec-site-connections-list.json",
      "request-without-token.json",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto loaded = LoadFixture(std::string("neutron/") + name);
    ASSERT_OK(loaded);
    tmtest::SdiEnv env;
    Neutron neutron(env.keystone);
    const json& setup = loaded->setup;
    std::map<std::string, std::string> ids;
    for (const json& a : setup.value("add", json::array())) {
      const std::string id = neutron.Add(a["collection"], Filled(a["object"], ids));
      if (a.contains("as")) ids[a["as"]] = id;
    }
    for (const json& r : setup.value("bandwidth_limit_rules", json::array())) {
      const std::string policy = Filled(r["policy"], ids);
      const std::string id = neutron.AddBandwidthLimitRule(policy, r["rule"]);
      if (r.contains("as")) ids[r["as"]] = id;
    }
    httpc::Header header;
    if (setup.value("token", true)) {
      sdi::Credentials creds = env.DomainCredentials();
      if (setup.value("scope", "domain") == "project") {
        creds.scope = sdi::Scope();
        creds.scope.project_id = kRecordedProject;
      }
      ASSERT_OK(env.Login({}, &creds));
      header.Set("X-Auth-Token", env.keystone.Issued().back());
    }
    const Fixture f = Fill(*loaded, ids);
    auto got = ReplayRaw(env.server.Port(), Neutron::Root(), f, header);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(f, *got), ::testing::IsEmpty()) << got->answer.dump();
  }
}

}  // namespace
}  // namespace clusterfake
