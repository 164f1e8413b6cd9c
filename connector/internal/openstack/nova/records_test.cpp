/*
 * Decodes nova records with jsonrec::Decode and checks both the values and the error texts, which
 * name the failing member by its path. It also checks how Server keeps the service's raw JSON as
 * text. It checks that a quota update and a server create body carry only the members that are
 * set. Each create body must decode back into a request that rebuilds the same body.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "connector/internal/openstack/nova/flavor.h"
#include "connector/internal/openstack/nova/hypervisor.h"
#include "connector/internal/openstack/nova/quota_set.h"
#include "connector/internal/openstack/nova/server.h"
#include "connector/internal/openstack/nova/server_create_opts.h"
#include "pkg/jsonrec/record.h"
#include "testing/error_matchers.h"
#include "testing/result_matchers.h"

namespace nova {
namespace {

using nlohmann::json;

// Integer members take whole numbers within their type's range; anything else fails the
// decode, naming the member, instead of being converted (1e30 into an int is undefined
// behaviour) or cut.
TEST(NovaRecords, IntegerMembersTakeWholeNumbersWithinRange) {
  // error is a substring expected in the decode error, and nullptr means the decode must succeed.
  // A whole number outside int gives "expected an integer from". uint64_t maximum, exponent forms
  // and fractions give "expected a 64-bit integer". A string gives "expected an integer, got
  // string".
  struct Case {
    std::string flavor;  // members of a flavor
    const char* error;   // nullptr: decodes
    int ram;
  } cases[] = {
      {R"("ram":2048)", nullptr, 2048},
      {R"("ram":null)", nullptr, 0},
      {R"("ram":2147483647)", nullptr, std::numeric_limits<int>::max()},
      {R"("ram":-2147483648)", nullptr, std::numeric_limits<int>::min()},
      {R"("ram":2147483648)", "ram: expected an integer from", 0},
      {R"("ram":-2147483649)", "ram: expected an integer from", 0},
      {R"("ram":18446744073709551615)", "ram: expected a 64-bit integer", 0},
      {R"("ram":1e30)", "ram: expected a 64-bit integer", 0},
      {R"("ram":-1e300)", "ram: expected a 64-bit integer", 0},
      {R"("ram":2.5)", "ram: expected a 64-bit integer", 0},
      {R"("ram":"2048")", "ram: expected an integer, got string", 0},
      {R"("swap":"")", nullptr, 0},
      {R"("swap":1e30)", "swap: expected a 64-bit integer", 0},
      {R"("swap":4294967296)", "swap: expected an integer from", 0},
  };
  for (const Case& c : cases) {
    auto f = jsonrec::Decode<Flavor>(json::parse("{" + c.flavor + "}"));
    if (c.error) {
      EXPECT_THAT(f, tmtest::ErrorHasText(c.error)) << c.flavor;
      continue;
    }
    EXPECT_THAT(f, tmtest::IsOkAndHolds(::testing::Field(&Flavor::ram, c.ram))) << c.flavor;
  }

  // 64-bit members: the whole signed range, nothing beyond it.
  auto q = jsonrec::Decode<QuotaSet>(json::parse(R"({"cores":-1,"ram":9223372036854775807})"));
  ASSERT_OK(q);
  EXPECT_EQ(q->cores, -1);
  EXPECT_EQ(q->ram, std::numeric_limits<int64_t>::max());
  for (const char* bad : {R"({"cores":9223372036854775808})", R"({"cores":{"limit":1e19}})",
                          R"({"cores":{"in_use":1e19}})"}) {
    // Only the "cores: " prefix is checked here, because the object forms fail for their shape
    // rather than their value.
    EXPECT_THAT(jsonrec::Decode<QuotaSet>(json::parse(bad)), tmtest::ErrorHasText("cores: "))
        << bad;
  }
  // The path joins the counter and the nested member with a dot: cores.limit.
  EXPECT_THAT(jsonrec::Decode<QuotaDetailSet>(json::parse(R"({"cores":{"limit":1e19}})")),
              tmtest::ErrorHasText("cores.limit: expected a 64-bit integer"));
}

TEST(NovaRecords, NumericIdsKeepTheirDigits) {
  auto h = jsonrec::Decode<Hypervisor>(
      json::parse(R"({"id":18446744073709551615,"service":{"id":-7}})"));
  ASSERT_OK(h);
  EXPECT_EQ(h->id, "18446744073709551615");
  EXPECT_EQ(h->service.id, "-7");
  // cpu_info is absent here, so it keeps its default "{}".
  EXPECT_EQ(h->cpu_info, "{}");
  // A service or server list of another kind is ignored, as the service never sends one.
  auto odd = jsonrec::Decode<Hypervisor>(
      json::parse(R"({"cpu_info":{"arch":"x86_64"},"service":"s","servers":{}})"));
  ASSERT_OK(odd);
  EXPECT_EQ(odd->cpu_info, R"({"arch":"x86_64"})");
  EXPECT_EQ(odd->service.host, "");
  EXPECT_TRUE(odd->servers.empty());
}

// The server as the compute service writes it: raw JSON members kept as text, "image" as ""
// for a server booted from a volume, the older "hostid" spelling, extensions in their own
// records read from the same object.
TEST(NovaRecords, ServerMembersKeepTheServiceText) {
  // The same object is also decoded as ServerExtendedStatus and as ServerExtendedAttributes
  // further down. Each record reads only its own keys.
  const json j = json::parse(R"({
      "id": "s1", "hostid": "old", "image": "", "flavor": {"id": "f1"},
      "metadata": {"role": "va", "n": 3}, "adminPass": "pw", "progress": 40,
      "os-extended-volumes:volumes_attached": [{"id": "v1", "delete_on_termination": true}],
      "fault": {"code": 500, "message": "boom"}, "tags": ["a"],
      "OS-EXT-STS:power_state": 1, "OS-EXT-SRV-ATTR:launch_index": 0})");
  auto s = jsonrec::Decode<Server>(j);
  ASSERT_OK(s);
  EXPECT_EQ(s->host_id, "old");
  // A volume-booted server reports image as "", which reads as "{}".
  EXPECT_EQ(s->image, "{}");
  EXPECT_EQ(s->flavor, R"({"id":"f1"})");
  // addresses and links are absent from the object and read as "{}" and "[]".
  EXPECT_EQ(s->addresses, "{}");
  EXPECT_EQ(s->links, "[]");
  // The number 3 in metadata is kept as its JSON text "3".
  EXPECT_EQ(s->metadata, (std::map<std::string, std::string>{{"n", "3"}, {"role", "va"}}));
  // admin_pass is a core::Secret, so the test must call Reveal to compare its text.
  EXPECT_EQ(s->admin_pass.Reveal(), "pw");
  ASSERT_EQ(s->attached_volumes.size(), 1u);
  EXPECT_TRUE(s->attached_volumes[0].delete_on_termination);
  ASSERT_TRUE(s->fault.has_value());
  EXPECT_EQ(s->fault->code, 500);
  EXPECT_EQ(s->tags, std::vector<std::string>{"a"});
  // A missing server_groups stays nullopt instead of becoming an empty list.
  EXPECT_FALSE(s->server_groups.has_value());

  // When both spellings come, "hostId" is read after "hostid" and its value wins.
  auto both = jsonrec::Decode<Server>(json::parse(R"({"hostid": "old", "hostId": "new"})"));
  ASSERT_OK(both);
  EXPECT_EQ(both->host_id, "new");

  auto status = jsonrec::Decode<ServerExtendedStatus>(j);
  ASSERT_OK(status);
  EXPECT_EQ(status->power_state, 1);
  auto attrs = jsonrec::Decode<ServerExtendedAttributes>(j);
  ASSERT_OK(attrs);
  // A launch index of 0 decodes as 0, while the absent hostname stays nullopt; this tells a zero
  // value apart from a missing one.
  EXPECT_EQ(attrs->launch_index, 0);
  EXPECT_FALSE(attrs->hostname.has_value());

  // The error path runs through the nested record: fault.code.
  EXPECT_THAT(jsonrec::Decode<Server>(json::parse(R"({"fault": {"code": "x"}})")),
              tmtest::ErrorHasText("fault.code: expected an integer, got string"));
}

TEST(NovaRecords, QuotaUpdateSendsOnlyTheCountersThatAreSet) {
  QuotaUpdateOpts opts;
  opts.cores = 8;
  opts.ram = -1;
  // The dump lists keys in sorted order, which is why force appears between cores and ram below.
  EXPECT_EQ(opts.ToBody().dump(), R"({"quota_set":{"cores":8,"ram":-1}})");
  opts.force = true;
  EXPECT_EQ(opts.ToBody().dump(), R"({"quota_set":{"cores":8,"force":true,"ram":-1}})");
}

// The create body holds the members that are set, in the service's shapes (groups as objects,
// user data in Base64, the networks as a list or a choice); read back, it is the same request.
TEST(NovaRecords, ServerCreateBodyCarriesTheMembersThatAreSet) {
  // full sets every member. The expected body shows security groups as {"name":...} objects and
  // user_data as Base64 text.
  ServerCreateOpts full;
  full.name = "vm";
  full.image_ref = "img";
  full.flavor_ref = "fl";
  full.security_groups = {"default", "web"};
  full.user_data = core::Secret("#cloud-config\n");
  full.availability_zone = "az1";
  // The first network is chosen by uuid with a fixed address, and the second by port with a tag.
  full.networks = {{.uuid = "n1", .fixed_ip = "10.0.0.5"}, {.port = "p1", .tag = "t"}};
  full.metadata = {{"k", "v"}};
  // config_drive false is still sent, because it is set.
  full.config_drive = false;
  full.admin_pass = core::Secret("pw");
  full.access_ipv4 = "192.0.2.4";
  full.access_ipv6 = "2001:db8::4";
  full.key_name = "key";
  full.min_count = 1;
  full.max_count = 2;
  full.tags = {"a"};
  ServerCreateOpts minimal;
  minimal.name = "vm";
  minimal.flavor_ref = "fl";
  ServerCreateOpts choice = minimal;
  // networks_choice sends "networks" as a plain string instead of a list.
  choice.networks_choice = "none";
  struct Case {
    const char* what;
    // Each case holds a reference to its opts, so full, minimal and choice must outlive the array.
    const ServerCreateOpts& opts;
    const char* want;
  } cases[] = {
      {"name and flavor only", minimal, R"({"server":{"flavorRef":"fl","name":"vm"}})"},
      {"every member", full,
       R"({"server":{"accessIPv4":"192.0.2.4","accessIPv6":"2001:db8::4","adminPass":"pw",
         "availability_zone":"az1","config_drive":false,"flavorRef":"fl","imageRef":"img",
         "key_name":"key","max_count":2,"metadata":{"k":"v"},"min_count":1,"name":"vm",
         "networks":[{"fixed_ip":"10.0.0.5","uuid":"n1"},{"port":"p1","tag":"t"}],
         "security_groups":[{"name":"default"},{"name":"web"}],"tags":["a"],
         "user_data":"I2Nsb3VkLWNvbmZpZwo="}})"},
      {"networks as a choice", choice,
       R"({"server":{"flavorRef":"fl","name":"vm","networks":"none"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = c.opts.ToServerCreateMap();
    ASSERT_OK(body);
    // Parsing and dumping the expected text makes it compact with sorted keys, so it can be
    // compared with the body's dump.
    EXPECT_EQ(body->dump(), json::parse(c.want).dump());
    // Decoding the inner "server" object and building the body again must reproduce the same body.
    auto back = jsonrec::Decode<ServerCreateOpts>((*body)["server"]);
    ASSERT_OK(back);
    EXPECT_THAT(back->ToServerCreateMap(), tmtest::IsOkAndHolds(*body));
  }

  ServerCreateOpts both = full;
  both.networks_choice = "auto";
  ServerCreateOpts nameless = full;
  nameless.name.clear();
  ServerCreateOpts no_flavor = full;
  no_flavor.flavor_ref.clear();
  // A networks list together with a networks choice is refused, as is an empty name or an empty
  // flavor reference.
  EXPECT_THAT(both.ToServerCreateMap(), tmtest::ErrorHasText("has both networks and auto"));
  EXPECT_THAT(nameless.ToServerCreateMap(), tmtest::ErrorHasText("has no name"));
  EXPECT_THAT(no_flavor.ToServerCreateMap(), tmtest::ErrorHasText("has no flavor"));
}

}  // namespace
}  // namespace nova
