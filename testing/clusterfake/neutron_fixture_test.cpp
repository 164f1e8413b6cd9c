// The Neutron fake against the networking service's recorded answers (fixtures/neutron): every
// call the connector makes of it, with the errors it relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/inventory.h"
#include "testing/clusterfake/neutron.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// The project the recordings act for.
constexpr const char* kRecordedProject = "7e1c3b2a9f6d4e8c8b5a4d3c2b1a0f9e";

// The "default" security groups the fake holds, of every project.
std::vector<json> DefaultGroups(const Neutron& neutron) {
  Inventory inv;
  neutron.Snapshot(inv);
  return inv.Where("neutron/security-groups", "name", json("default"));
}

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
      "port-create-makes-default-group.json",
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
    auto got = ReplayRaw(env.server.Port(), Neutron::Root(), Fill(*loaded, ids), header);
    ASSERT_OK(got);
    // "{default}" names the project's default group, which the request itself made.
    for (const json& g : DefaultGroups(neutron)) ids.emplace("default", g["id"].get<std::string>());
    EXPECT_THAT(Differences(Fill(*loaded, ids), *got), ::testing::IsEmpty()) << got->answer.dump();
  }
}

// The first port of a project makes the project's default group with the rules the service
// gives it, and puts the port in it; the next port of the project joins the same group. A
// port the service owns (DHCP, a router's interface) makes none, and one without port
// security is in no group.
TEST(NeutronFixtureTest, APortOfANewProjectMakesItsDefaultGroupOnce) {
  auto loaded = LoadFixture("neutron/port-create-makes-default-group.json");
  ASSERT_OK(loaded);
  const std::string project = loaded->request_body["port"]["project_id"].get<std::string>();
  tmtest::SdiEnv env;
  Neutron neutron(env.keystone);
  const std::string net = neutron.Add("networks", {{"name", "private"}, {"shared", true}});
  neutron.Add("subnets", {{"network_id", net}, {"cidr", "10.251.0.0/24"}, {"ip_version", 4}});
  neutron.Add("ports",
              {{"network_id", net}, {"device_owner", "network:dhcp"}, {"project_id", "p-x"}});
  ASSERT_OK(env.Login());
  httpc::Header header;
  header.Set("X-Auth-Token", env.keystone.Issued().back());
  auto create = [&](const json& port) {
    Fixture f = *loaded;
    f.request_body = {{"port", port}};
    auto got = ReplayRaw(env.server.Port(), Neutron::Root(), f, header);
    EXPECT_OK(got);
    return got.ok() ? got->answer.value("port", json::object()) : json::object();
  };
  const json first = create({{"network_id", net}, {"project_id", project}});
  const json second = create({{"network_id", net}, {"project_id", project}});
  const json unsecured =
      create({{"network_id", net}, {"project_id", project}, {"port_security_enabled", false}});
  const std::vector<json> groups = DefaultGroups(neutron);
  ASSERT_EQ(groups.size(), 1u) << "the DHCP port's project has none";
  const std::string group = groups[0]["id"].get<std::string>();
  EXPECT_EQ(groups[0]["project_id"].get<std::string>(), project);
  EXPECT_EQ(first["security_groups"], json::array({group}));
  EXPECT_EQ(second["security_groups"], json::array({group}));
  EXPECT_EQ(unsecured["security_groups"], json::array());
  EXPECT_NE(first["fixed_ips"][0]["ip_address"], second["fixed_ips"][0]["ip_address"]);

  // The group's rules, as the recording lists them after the port's creation.
  auto rule_text = [&](const json& r) {
    return r["direction"].get<std::string>() + " " + r["ethertype"].get<std::string>() + " " +
           (r["remote_group_id"].is_null()  ? "-"
            : r["remote_group_id"] == group ? "self"
                                            : "?");
  };
  std::vector<std::string> want;
  ASSERT_TRUE(loaded->followed_by.contains("rules"));
  for (json r : loaded->followed_by["rules"]) {
    if (r["remote_group_id"] == "{default}") r["remote_group_id"] = group;
    want.push_back(rule_text(r));
  }
  std::vector<std::string> have;
  const std::optional<json> stored = neutron.Get("security-groups", group);
  ASSERT_TRUE(stored.has_value());
  for (const json& r : (*stored)["security_group_rules"]) {
    have.push_back(rule_text(r));
  }
  EXPECT_THAT(have, ::testing::UnorderedElementsAreArray(want));
}

}  // namespace
}  // namespace clusterfake
