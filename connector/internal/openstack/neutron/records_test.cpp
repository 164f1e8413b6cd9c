/*
 * Checks how several networking records decode and how their request bodies are encoded through
 * the jsonrec codecs. The first test drives integer range checking through a bandwidth-limit
 * rule's max_kbps. The second covers nested objects, raw JSON text, non-object gateways and a
 * secret key. The third compares exact dumped request bodies with expected text; nlohmann::json
 * dumps object keys in sorted order, so the expected text lists them alphabetically.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "connector/internal/openstack/neutron/bandwidth_limit_rule.h"
#include "connector/internal/openstack/neutron/port.h"
#include "connector/internal/openstack/neutron/qos_policy.h"
#include "connector/internal/openstack/neutron/router.h"
#include "connector/internal/openstack/neutron/security_group_rule.h"
#include "connector/internal/openstack/neutron/vpn_connection.h"
#include "pkg/jsonrec/record.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace neutron {
namespace {

using nlohmann::json;
using ::testing::Field;

// A whole number within int; one out of range is refused, naming the member, rather than cut
// into another rate or port.
TEST(NeutronRecords, IntegerMembersTakeWholeNumbersWithinInt) {
  // Each case splices the max_kbps text into a rule object. error is a substring the error text
  // must contain, and want is checked only when error is null.
  struct Case {
    const char* max_kbps;
    const char* error;  // nullptr: decodes
    int want;
  } cases[] = {
      {"10000", nullptr, 10000},
      {"null", nullptr, 0},
      {"-2147483648", nullptr, -2147483648},
      {"2147483648", "max_kbps: expected an integer from", 0},
      {"4294967296", "max_kbps: expected an integer from", 0},
      {"18446744073709551615", "max_kbps: expected a 64-bit integer", 0},
      {"1e30", "max_kbps: expected a 64-bit integer", 0},
      {"1.5", "max_kbps: expected a 64-bit integer", 0},
      {R"("7")", "max_kbps: expected an integer, got string", 0},
  };
  // null decodes to 0, like an absent key, and -2147483648, the lowest int, is accepted.
  // 2147483648 is one past the highest int and fails the int range check. 18446744073709551615,
  // 1e30 and 1.5 fail earlier, at the 64-bit integer check.
  for (const Case& c : cases) {
    // The text is spliced in raw, so the quoted case gives "max_kbps":"7", a JSON string rather
    // than a number.
    auto rule = jsonrec::Decode<BandwidthLimitRule>(
        json::parse(std::string(R"({"id":"r","max_kbps":)") + c.max_kbps + "}"));
    if (c.error) {
      EXPECT_THAT(rule, tmtest::ErrorHasText(c.error)) << c.max_kbps;
    } else {
      EXPECT_THAT(rule, tmtest::IsOkAndHolds(Field(&BandwidthLimitRule::max_kbps, c.want)))
          << c.max_kbps;
    }
  }
  // An object without max_kbps decodes, with the member left at 0.
  EXPECT_THAT(jsonrec::Decode<BandwidthLimitRule>(json::parse("{}")),
              tmtest::IsOkAndHolds(Field(&BandwidthLimitRule::max_kbps, 0)));
}

// Members read from nested objects or kept as text, and what the service never sends being
// skipped as before.
TEST(NeutronRecords, NestedAndRawMembers) {
  // The bare 7 in fixed_ips is skipped rather than refused, so exactly one address is read.
  auto port = jsonrec::Decode<Port>(json::parse(
      R"({"id":"p","fixed_ips":[{"subnet_id":"s","ip_address":"10.0.0.5"},7],
          "created_at":"2016-11-06T15:32:17Z"})"));
  ASSERT_OK(port);
  EXPECT_EQ(port->fixed_ips, (std::vector<PortFixedIP>{{"s", "10.0.0.5"}}));
  EXPECT_TRUE(port->created_at.has_value());
  // A wrongly typed member inside an object element is refused, and the error carries its full
  // path, fixed_ips[0].subnet_id.
  EXPECT_THAT(jsonrec::Decode<Port>(json::parse(R"({"fixed_ips":[{"subnet_id":1}]})")),
              tmtest::ErrorHasText("fixed_ips[0].subnet_id: expected a string"));
  // An unparsable time is refused, and the message quotes the text it got.
  EXPECT_THAT(jsonrec::Decode<Port>(json::parse(R"({"updated_at":"yesterday"})")),
              tmtest::ErrorHasText(R"(updated_at: failed to parse time "yesterday")"));

  // Only network_id is taken from the gateway object; the snat key is ignored.
  auto router = jsonrec::Decode<Router>(
      json::parse(R"({"id":"r","external_gateway_info":{"network_id":"ext","snat":true}})"));
  ASSERT_OK(router);
  EXPECT_EQ(router->gateway_network_id, "ext");
  // A string gateway is not an error: it decodes to an empty network id.
  auto no_gateway = jsonrec::Decode<Router>(json::parse(R"({"external_gateway_info":"none"})"));
  ASSERT_OK(no_gateway);
  EXPECT_EQ(no_gateway->gateway_network_id, "");

  // A rule is stored as text re-dumped by nlohmann::json, so its keys come out sorted, with
  // max_kbps before type.
  auto policy = jsonrec::Decode<QoSPolicy>(
      json::parse(R"({"id":"q","rules":[{"type":"bandwidth_limit","max_kbps":1000}]})"));
  ASSERT_OK(policy);
  EXPECT_EQ(policy->rules,
            std::vector<std::string>{R"({"max_kbps":1000,"type":"bandwidth_limit"})"});
  // rules must still be an array; an object is refused.
  EXPECT_THAT(jsonrec::Decode<QoSPolicy>(json::parse(R"({"rules":{}})")),
              tmtest::ErrorHasText("rules: expected an array, got object"));

  auto vpn = jsonrec::Decode<IPSecSiteConnection>(json::parse(
      R"({"id":"c","psk":"sh4red","dpd":{"action":"hold","interval":30,"timeout":120}})"));
  ASSERT_OK(vpn);
  // Reveal() gives back the key's text.
  EXPECT_EQ(vpn->psk.Reveal(), "sh4red");
  EXPECT_EQ(vpn->dpd, (DeadPeerDetection{"hold", 30, 120}));
  // The key's value is never part of an error.
  auto bad_psk = jsonrec::Decode<IPSecSiteConnection>(json::parse(R"({"psk":["sh4red"]})"));
  EXPECT_THAT(bad_psk, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr("sh4red"))));
}

TEST(NeutronRecords, RequestBodiesCarryTheMembersThatAreSet) {
  // Each case holds a body already built and the exact dump it must produce.
  struct Case {
    const char* what;
    nlohmann::json got;
    const char* want;
  } cases[] = {
      {"rule create, 0 rate sent", BandwidthLimitRuleCreateOpts{}.ToBody(),
       R"({"bandwidth_limit_rule":{"max_kbps":0}})"},
      {"rule create", BandwidthLimitRuleCreateOpts{100, 200, "egress"}.ToBody(),
       R"({"bandwidth_limit_rule":{"direction":"egress","max_burst_kbps":200,"max_kbps":100}})"},
      {"rule update, given 0", BandwidthLimitRuleUpdateOpts{.max_burst_kbps = 0}.ToBody(),
       R"({"bandwidth_limit_rule":{"max_burst_kbps":0}})"},
      {"policy create, empty name sent", QoSPolicyCreateOpts{.shared = false}.ToBody(),
       R"({"policy":{"name":"","shared":false}})"},
      {"policy update, clearing the description", QoSPolicyUpdateOpts{.description = ""}.ToBody(),
       R"({"policy":{"description":""}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.what;

  // direction, ethertype and group id satisfy ToBody's checks. Port 22 is given as both range
  // ends, and the members left empty do not appear in the body.
  auto rule = SecurityGroupRuleCreateOpts{.direction = "ingress",
                                          .ethertype = "IPv4",
                                          .security_group_id = "g",
                                          .port_range_min = 22,
                                          .port_range_max = 22,
                                          .protocol = "tcp"}
                  .ToBody();
  ASSERT_OK(rule);
  EXPECT_EQ(
      rule->dump(),
      R"({"security_group_rule":{"direction":"ingress","ethertype":"IPv4",)"
      R"("port_range_max":22,"port_range_min":22,"protocol":"tcp","security_group_id":"g"}})");

  // A router's interface is named by its port or by its subnet, the other key left out.
  EXPECT_THAT(RouterInterfaceOpts{.port_id = "p"}.ToBody(),
              tmtest::IsOkAndHolds(json::parse(R"({"port_id":"p"})")));
  EXPECT_THAT(RouterInterfaceOpts{.subnet_id = "s"}.ToBody(),
              tmtest::IsOkAndHolds(json::parse(R"({"subnet_id":"s"})")));
}

}  // namespace
}  // namespace neutron
