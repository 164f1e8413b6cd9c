/*
 * Runs each networking facade against a Neutron fake served over an HTTP fake and checks both the
 * requests it sends and the records it returns. Each test builds a fresh NeutronEnv, logs in, and
 * reads the fake's recorded requests by method and by path below the service root. The table tests
 * share OpFn, which drops an operation's value and keeps only its error. The checks cover bodies
 * and queries, paging and retries, quota counters, client-side checks that send nothing, refusal
 * statuses, path escaping, decoding, metric names, and the order in which the service lets
 * resources go.
 */
#include "connector/internal/openstack/sdi/network_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clusterfake/neutron.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using json = nlohmann::json;

// A Neutron fake with one network, one security group, one QoS policy with an egress
// bandwidth-limit rule, and a client logged in against it (one attempt per operation),
// scoped to the project p1 that owns them: the service acts for the token's project.
struct NeutronEnv {
  // The fake holds these objects before any login, so every test starts with net-a, sg-a, and
  // pol-a with its rule bwl-a, all in project p1. Tests that count items or pages count these too:
  // the retried list returns net-a ahead of net-b and net-c, and the bandwidth-limit lists find
  // bwl-a first.
  NeutronEnv() {
    neutron.Add("networks", {{"id", "net-a"}, {"name", "public"}, {"project_id", "p1"}});
    neutron.Add("security-groups", {{"id", "sg-a"}, {"name", "default"}, {"project_id", "p1"}});
    neutron.Add("qos-policies", {{"id", "pol-a"}, {"name", "limit"}, {"project_id", "p1"}});
    neutron.AddBandwidthLimitRule("pol-a", {{"id", "bwl-a"}, {"max_kbps", 200000}});
  }

  // Takes the env's domain credentials and, unless domain_scope is set, replaces their scope with
  // a fresh Scope that names only p1. The token then acts for the project that owns the seeded
  // objects. With domain_scope the token has no project, which the create tests use to draw the
  // service's 400. Client options such as retries pass through to the login. A failed login
  // returns its error and leaves net as it was.
  core::Error Start(std::vector<ClientOption> opts = {}, bool domain_scope = false) {
    Credentials creds = env.DomainCredentials();
    if (!domain_scope) {
      creds.scope = Scope();
      creds.scope.project_id = "p1";
    }
    auto c = env.Login(std::move(opts), &creds);
    if (!c.ok()) return c.error();
    net = c->NetworkService("", {});
    return {};
  }

  // The requests of `method` on `path` below the service's root.
  std::vector<httpfake::Recorded> Requests(const std::string& method,
                                           const std::string& path) const {
    // Callers give paths below the service root, such as "quotas/p1", and the root is prefixed
    // here. The escaping test shows these paths are matched in unescaped form, while the recorded
    // target carries the escaped one.
    return env.server.Requests(method, clusterfake::Neutron::Root() + path);
  }

  tmtest::SdiEnv env;
  // Built from env.keystone, so env must stay declared above it: members are initialized in
  // declaration order, and moving env below would hand the fake an unconstructed keystone.
  clusterfake::Neutron neutron{env.keystone};
  NetworkService net;
};

using OpFn = std::function<core::Error(const NetworkService&, const core::Context&)>;

// Runs an operation whose result is not looked at.
template <class F>
OpFn Op(F f) {
  // Lets one table hold operations of any return type. An operation that returns core::Error is
  // passed through. One that returns a Result becomes an empty error when ok and its error
  // otherwise, so its value is dropped. The if constexpr keeps the branch that does not fit r's
  // type from being compiled.
  return [f](const NetworkService& n, const core::Context& ctx) -> core::Error {
    auto r = f(n, ctx);
    if constexpr (std::is_same_v<decltype(r), core::Error>) {
      return r;
    } else {
      return r.ok() ? core::Error() : r.error();
    }
  };
}

// What is sent: a value that is given is sent (0, false and "" included where the key's
// rule says so); an absent one is not.
TEST(NetworkServiceTest, RequestsCarryExactlyTheGivenKeys) {
  struct Case {
    const char* name;
    OpFn run;
    std::string method;
    std::string path;
    std::string query;  // the raw query, keys sorted
    const char* body;   // JSON; null: no body
  };
  // Each case pairs a call with the single request it must send. Given zeros and falses are sent
  // where the key allows: quota counters, max_kbps on create, and any given update field. An empty
  // QoS name on update and a max_burst_kbps of 0 on create are left out. A QoS policy create
  // always sends its name, even when it is empty.
  const std::vector<Case> cases = {
      {"quota update with two counters, one of them 0",
       Op([](const NetworkService& n, const core::Context& ctx) {
         NetworkQuotaUpdateOpts o;
         o.floating_ip = 5;
         o.ip_sec_site_connection = 0;
         return n.Quotas().Update(ctx, "p1", o);
       }),
       "PUT", "quotas/p1", "", R"({"quota":{"floatingip":5,"ipsec_site_connection":0}})"},
      {"quota update with nothing given", Op([](const NetworkService& n, const core::Context& ctx) {
         // With no counter given the body is still sent, as {"quota":{}}. This request carries no
         // VPN key, so the extension lookup is skipped.
         return n.Quotas().Update(ctx, "p1", NetworkQuotaUpdateOpts());
       }),
       "PUT", "quotas/p1", "", R"({"quota":{}})"},
      {"bandwidth-limit rule create: max_kbps 0 sent, max_burst_kbps 0 not",
       Op([](const NetworkService& n, const core::Context& ctx) {
         // A max_burst_kbps of 0 is dropped on create, yet the update case below sends a given 0
         // for the same key.
         return n.QoSRules().Create(ctx, "pol-a",
                                    {.max_kbps = 0, .max_burst_kbps = 0, .direction = "ingress"});
       }),
       "POST", "qos/policies/pol-a/bandwidth_limit_rules", "",
       R"({"bandwidth_limit_rule":{"max_kbps":0,"direction":"ingress"}})"},
      {"bandwidth-limit rule create with every key",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSRules().Create(
             ctx, "pol-a", {.max_kbps = 1000, .max_burst_kbps = 800, .direction = "ingress"});
       }),
       "POST", "qos/policies/pol-a/bandwidth_limit_rules", "",
       R"({"bandwidth_limit_rule":{"max_kbps":1000,"max_burst_kbps":800,"direction":"ingress"}})"},
      {"bandwidth-limit rule update with a given 0",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSRules().Update(ctx, "pol-a", "bwl-a", {.max_burst_kbps = 0});
       }),
       "PUT", "qos/policies/pol-a/bandwidth_limit_rules/bwl-a", "",
       R"({"bandwidth_limit_rule":{"max_burst_kbps":0}})"},
      {"bandwidth-limit rule update of the rate and direction",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSRules().Update(ctx, "pol-a", "bwl-a", {.max_kbps = 0, .direction = "egress"});
       }),
       "PUT", "qos/policies/pol-a/bandwidth_limit_rules/bwl-a", "",
       R"({"bandwidth_limit_rule":{"max_kbps":0,"direction":"egress"}})"},
      {"QoS policy create: the name always, also empty",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSPolicies().Create(ctx, {.project_id = "p1"});
       }),
       "POST", "qos/policies", "", R"({"policy":{"name":"","project_id":"p1"}})"},
      {"QoS policy create with given flags",
       Op([](const NetworkService& n, const core::Context& ctx) {
         // shared=false is sent while the empty description is not, so on create an empty
         // description counts as absent. On update, the case below sends an empty description.
         return n.QoSPolicies().Create(ctx, {.name = "limit-200mbps-p2",
                                             .project_id = "p2",
                                             .shared = false,
                                             .description = "",
                                             .is_default = true});
       }),
       "POST", "qos/policies", "",
       R"({"policy":{"name":"limit-200mbps-p2","project_id":"p2","shared":false,"is_default":true}})"},
      {"QoS policy update of is_default alone",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSPolicies().Update(ctx, "pol-a", {.is_default = true});
       }),
       "PUT", "qos/policies/pol-a", "", R"({"policy":{"is_default":true}})"},
      {"QoS policy update with a given false and an empty description",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSPolicies().Update(ctx, "pol-a", {.shared = false, .description = ""});
       }),
       "PUT", "qos/policies/pol-a", "", R"({"policy":{"shared":false,"description":""}})"},
      {"QoS policy update with an empty name sends no name",
       Op([](const NetworkService& n, const core::Context& ctx) {
         // On update an empty name counts as absent, the opposite of create, which always sends
         // the name.
         return n.QoSPolicies().Update(ctx, "pol-a", {.name = ""});
       }),
       "PUT", "qos/policies/pol-a", "", R"({"policy":{}})"},
      {"security group rule create without ports",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroupRules().Create(ctx, {.direction = "egress",
                                                    .ethertype = "IPv6",
                                                    .security_group_id = "sg-a",
                                                    .project_id = "p1"});
       }),
       "POST", "security-group-rules", "",
       R"({"security_group_rule":{"direction":"egress","ethertype":"IPv6","security_group_id":"sg-a",
           "project_id":"p1"}})"},
      {"security group rule create with ports and a prefix",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroupRules().Create(ctx, {.direction = "ingress",
                                                    .ethertype = "IPv4",
                                                    .security_group_id = "sg-a",
                                                    .port_range_min = 22,
                                                    .port_range_max = 22,
                                                    .protocol = "tcp",
                                                    .remote_ip_prefix = "0.0.0.0/0",
                                                    .project_id = "p1"});
       }),
       "POST", "security-group-rules", "",
       R"({"security_group_rule":{"direction":"ingress","ethertype":"IPv4",
           "security_group_id":"sg-a","port_range_min":22,"port_range_max":22,
           "protocol":"tcp","remote_ip_prefix":"0.0.0.0/0","project_id":"p1"}})"},
      {"RBAC policy create", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.RBACPolicies().Create(ctx, {.action = "access_as_shared",
                                              .object_type = "qos_policy",
                                              .target_tenant = "p2",
                                              .object_id = "pol-a",
                                              .project_id = "p1"});
       }),
       "POST", "rbac-policies", "",
       R"({"rbac_policy":{"action":"access_as_shared","object_type":"qos_policy",
           "target_tenant":"p2","object_id":"pol-a","project_id":"p1"}})"},
      {"network list without filters", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.Networks().List(ctx, {});
       }),
       "GET", "networks", "", nullptr},
      {"network list by name", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.Networks().List(ctx, {.name = "ZarnVeltPublic"});
       }),
       "GET", "networks", "name=ZarnVeltPublic", nullptr},
      {"network list with given false flags and tag filters",
       Op([](const NetworkService& n, const core::Context& ctx) {
         // The query keys come out sorted, and the two tags are joined by a comma that is escaped:
         // tags {"a","b"} become tags=a%2Cb. not_tags_any becomes the key not-tags-any, and the
         // two false flags are sent as false.
         return n.Networks().List(ctx,
                                  {.admin_state_up = false,
                                   .shared = false,
                                   .tag_filters = {.tags = {"a", "b"}, .not_tags_any = {"c"}}});
       }),
       "GET", "networks", "admin_state_up=false&not-tags-any=c&shared=false&tags=a%2Cb", nullptr},
      {"security group list by name and project",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroups().List(ctx, {.name = "default", .project_id = "p1"});
       }),
       "GET", "security-groups", "name=default&project_id=p1", nullptr},
      {"security group rule list by group",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroupRules().List(ctx, {.security_group_id = "sg-a"});
       }),
       "GET", "security-group-rules", "security_group_id=sg-a", nullptr},
      {"floating IP list by tenant", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.FloatingIPs().List(ctx, {.tenant_id = "p1"});
       }),
       "GET", "floatingips", "tenant_id=p1", nullptr},
      {"IPsec site connection list by tenant",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.VPNConnections().List(ctx, {.tenant_id = "p1"});
       }),
       "GET", "vpn/ipsec-site-connections", "tenant_id=p1", nullptr},
      {"QoS policy list by name", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSPolicies().List(ctx, {.name = "limit"});
       }),
       "GET", "qos/policies", "name=limit", nullptr},
      // The service refuses the direction as a filter: it is selected in the client.
      {"bandwidth-limit rule list by direction",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSRules().List(ctx, "pol-a", {.direction = "egress"});
       }),
       "GET", "qos/policies/pol-a/bandwidth_limit_rules", "", nullptr},
      {"RBAC policy list by target and object",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.RBACPolicies().List(ctx, {.target_tenant = "p2", .object_id = "net-a"});
       }),
       "GET", "rbac-policies", "object_id=net-a&target_tenant=p2", nullptr},
  };
  // A fresh env for each case keeps one case's recorded requests and fake state from reaching the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeutronEnv f;
    ASSERT_OK(f.Start());
    ASSERT_OK(c.run(f.net, f.env.ctx));
    auto reqs = f.Requests(c.method, c.path);
    // Only requests on the case's own path are counted, so the login is not among them. For the
    // quota case with an ipsec_site_connection counter, the extension lookup is a GET on another
    // path, and the PUT stays the only request here.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, c.query);
    // Bodies are compared as parsed JSON, so key order does not matter. The Content-Type is
    // checked only where a body is sent, and a request without a body must carry an empty one.
    if (c.body) {
      EXPECT_EQ(json::parse(reqs[0].body), json::parse(c.body));
      EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(reqs[0].body, "");
    }
  }
}

TEST(NetworkServiceTest, QuotaUpdateReturnsAllSixteenCounters) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  NetworkQuotaUpdateOpts o;
  o.floating_ip = 5;
  o.ip_sec_site_connection = 0;
  auto q = f.net.Quotas().Update(f.env.ctx, "p1", o);
  ASSERT_OK(q);
  // Every counter except floatingip and ipsec_site_connection is whatever the fake holds for p1.
  // The 5 and the 0 come from this update, and the 0 shows that a given 0 was applied rather than
  // dropped.
  const NetworkQuota want{.floating_ip = 5,
                          .network = 100,
                          .port = 500,
                          .rbac_policy = 10,
                          .router = 10,
                          .security_group = 10,
                          .security_group_rule = 100,
                          .subnet = 100,
                          .subnet_pool = -1,
                          .trunk = -1,
                          .security_group_device = -1,
                          .endpoint_group = -1,
                          .vpn_service = -1,
                          .ip_sec_site_connection = 0,
                          .ip_sec_policy = -1,
                          .ike_policy = -1};
  EXPECT_EQ(*q, want);
  // The fake's stored quota changed too, so the decoded 0 is not just a default of the record.
  EXPECT_EQ(f.neutron.Quota("p1")["ipsec_site_connection"], 0);
  EXPECT_EQ(f.neutron.Quota("p2")["floatingip"], 50) << "another project is left alone";

  // Every counter reads from its own key.
  json answer = json::object();
  // Each key gets its index plus one, so a counter decoded under the wrong key shows up as the
  // wrong number. floatingip is 1, subnetpool 9, vpnservice 13, ipsec_site_connection 14, and
  // ikepolicy 16.
  for (size_t i = 0; i < kNetworkQuotaKeys.size(); ++i) answer[kNetworkQuotaKeys[i]] = i + 1;
  // The next PUT on quotas/p1 is answered with this body instead of the fake's own.
  f.neutron.Inject("PUT", "quotas/p1",
                   {httpfake::Reply::Json(200, json{{"quota", answer}}.dump())});
  q = f.net.Quotas().Update(f.env.ctx, "p1", o);
  ASSERT_OK(q);
  EXPECT_EQ(q->floating_ip, 1);
  EXPECT_EQ(q->subnet_pool, 9);
  EXPECT_EQ(q->vpn_service, 13);
  EXPECT_EQ(q->ip_sec_site_connection, 14);
  EXPECT_EQ(q->ike_policy, 16);

  // A counter the answer lacks reads 0.
  f.neutron.Inject("PUT", "quotas/p1",
                   {httpfake::Reply::Json(200, R"({"quota":{"floatingip":7}})")});
  q = f.net.Quotas().Update(f.env.ctx, "p1", o);
  ASSERT_OK(q);
  // An answer that holds only floatingip decodes without error: the other 15 counters read 0.
  EXPECT_EQ(*q, NetworkQuota{.floating_ip = 7});
}

TEST(NetworkServiceTest, QuotaUpdateFailures) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  NetworkQuotaUpdateOpts o;
  o.floating_ip = 5;

  // A 202 is refused because Update accepts only 200. The refusal's status is reached through
  // Cause.
  f.neutron.Inject("PUT", "quotas/p1",
                   {httpfake::Reply::Json(202, R"({"quota":{"floatingip":5}})")});
  auto q = f.net.Quotas().Update(f.env.ctx, "p1", o);
  EXPECT_EQ(httperr::StatusOf(Cause(q.error())), 202) << "only 200 is accepted";

  // -2 lies below the unlimited -1. The client sends it unchecked, and the service answers 400.
  o.floating_ip = -2;
  q = f.net.Quotas().Update(f.env.ctx, "p1", o);
  EXPECT_EQ(httperr::StatusOf(Cause(q.error())), 400);

  // A builder that fails sends nothing.
  struct Broken : NetworkQuotaUpdateOptsBuilder {
    // A builder that always fails, used to show that Update stops before the runner.
    core::Result<json> ToQuotaUpdateMap() const override { return core::New("no counters"); }
  };
  // Earlier PUTs in this test are already recorded, so the count is compared with its value from
  // before the call rather than with zero.
  const size_t before = f.Requests("PUT", "quotas/p1").size();
  EXPECT_THAT(f.net.Quotas().Update(f.env.ctx, "p1", Broken()),
              tmtest::ErrorHasText("no counters"));
  EXPECT_EQ(f.Requests("PUT", "quotas/p1").size(), before);
}

// Every list follows the "<collection>_links" of its answers and returns the items of all
// pages in order; a full last page is followed by one empty page.
TEST(NetworkServiceTest, ListsFollowTheNextLinksOfEveryPage) {
  struct Case {
    const char* collection;  // of the fake
    std::string path;
    std::function<core::Result<std::vector<std::string>>(const NetworkService&,
                                                         const core::Context&)>
        ids;
  };
  // Reduces any record list to its ids, so that lists of different record types can share one Case
  // type.
  auto ids_of = [](const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  };
  // Adapts each facade's List into a function returning ids, passing a failed list's error through
  // unchanged.
  auto listing = [&](auto list) {
    return [list, ids_of](const NetworkService& n,
                          const core::Context& ctx) -> core::Result<std::vector<std::string>> {
      auto r = list(n, ctx);
      if (!r.ok()) return r.error();
      return ids_of(*r);
    };
  };
  const std::vector<Case> cases = {
      {"networks", "networks", listing([](const NetworkService& n, const core::Context& ctx) {
         return n.Networks().List(ctx, {.project_id = "p9"});
       })},
      {"security-groups", "security-groups",
       listing([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroups().List(ctx, {.project_id = "p9"});
       })},
      {"floatingips", "floatingips", listing([](const NetworkService& n, const core::Context& ctx) {
         return n.FloatingIPs().List(ctx, {.tenant_id = "p9"});
       })},
      {"ipsec-site-connections", "vpn/ipsec-site-connections",
       listing([](const NetworkService& n, const core::Context& ctx) {
         return n.VPNConnections().List(ctx, {.tenant_id = "p9"});
       })},
      {"qos-policies", "qos/policies",
       listing([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSPolicies().List(ctx, {.project_id = "p9"});
       })},
      {"rbac-policies", "rbac-policies",
       listing([](const NetworkService& n, const core::Context& ctx) {
         return n.RBACPolicies().List(ctx, {.project_id = "p9"});
       })},
  };
  // With a page size of 2, five items come as pages of 2, 2 and 1, which is three requests. Four
  // items come as pages of 2 and 2 followed by one empty page, again three requests.
  for (const size_t count : {5u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.collection) + " x" + std::to_string(count));
      NeutronEnv f;
      ASSERT_OK(f.Start());
      f.neutron.SetPageSize(2);
      std::vector<std::string> want;
      for (size_t i = 0; i < count; ++i) {
        // Each wanted item belongs to p9. An RBAC policy also needs its action, object type,
        // object and target before the fake takes it.
        json o = {{"id", "x" + std::to_string(i)}, {"project_id", "p9"}};
        if (std::string(c.collection) == "rbac-policies") {
          o.update({{"action", "access_as_shared"},
                    {"object_type", "network"},
                    {"object_id", "net-a"},
                    {"target_tenant", "t" + std::to_string(i)}});
        }
        // The project has its default group, so the list makes none.
        if (std::string(c.collection) == "security-groups" && i == 0) o["name"] = "default";
        // Add returns the id the fake stored, and want keeps them in insertion order, which the
        // list must return.
        want.push_back(f.neutron.Add(c.collection, o));
        // One that the filter leaves out between the pages.
        f.neutron.Add(c.collection, {{"project_id", "other"},
                                     {"action", "access_as_shared"},
                                     {"object_type", "network"},
                                     {"object_id", "net-a"},
                                     {"target_tenant", "z"}});
      }
      auto got = c.ids(f.net, f.env.ctx);
      ASSERT_OK(got);
      EXPECT_EQ(*got, want);
      auto reqs = f.Requests("GET", c.path);
      // The filter must ride on every page's query, not only the first.
      for (const auto& r : reqs) EXPECT_THAT(r.query, ::testing::HasSubstr("p9"));
      // The service does not page its RBAC policies: one answer holds them all.
      if (std::string(c.collection) == "rbac-policies") {
        EXPECT_EQ(reqs.size(), 1u);
        continue;
      }
      // The marker is the last id of the page before: page one holds x0 and x1, page two x2 and
      // x3.
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_THAT(reqs[1].query, ::testing::HasSubstr("marker=x1"));
      EXPECT_THAT(reqs[2].query, ::testing::HasSubstr("marker=x3"));
    }
  }
}

TEST(NetworkServiceTest, AListThatFailsOnALaterPageStartsAgainFromTheFirst) {
  NeutronEnv f;
  // Retries are on, so the 503 leads to a second attempt instead of an error.
  ASSERT_OK(f.Start({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())}));
  f.neutron.SetPageSize(2);
  f.neutron.Add("networks", {{"id", "net-b"}});
  f.neutron.Add("networks", {{"id", "net-c"}});
  // The first attempt gets a first page from elsewhere, then a server error for the second.
  const json stale = {{"networks", {{{"id", "x1"}}, {{"id", "x2"}}}},
                      {"networks_links",
                       {{{"rel", "next"},
                         {"href", f.env.keystone.InternalBase() + clusterfake::Neutron::Root() +
                                      "networks?limit=2&marker=x2"}}}}};
  f.neutron.Inject("GET", "networks",
                   {httpfake::Reply::Json(200, stale.dump()), httpfake::Reply::Status(503)});
  // Starts as an error so that a list that never assigns got fails ASSERT_OK.
  core::Result<std::vector<Network>> got = core::New("not run");
  // Time moves by one second whenever the list waits for its back-off (a timer beyond the
  // token reset's), until the list has returned.
  const size_t timers = f.env.clock.Pending();
  std::atomic<bool> done{false};
  // The list runs on its own thread because its back-off waits on the fake clock, which only this
  // thread advances.
  std::thread op([&] {
    got = f.net.Networks().List(f.env.ctx, {});
    done = true;
  });
  // Advances the clock one second whenever a new timer is pending, and otherwise sleeps 1 ms. done
  // is atomic because this thread polls it while the other sets it.
  while (!done) {
    if (f.env.clock.Pending() > timers) {
      f.env.clock.Advance(std::chrono::seconds(1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The join orders the write to got before the reads below.
  op.join();
  ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const Network& n : *got) ids.push_back(n.id);
  // Only the second attempt's items appear: the seeded net-a, then net-b and net-c. x1 and x2 from
  // the dropped page are absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"net-a", "net-b", "net-c"}));
  // The stale page, the 503, then the two pages of the second attempt.
  EXPECT_EQ(f.Requests("GET", "networks").size(), 4u);
}

TEST(NetworkServiceTest, SecurityGroupRulesAndBandwidthLimitRulesArePaged) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  // With one item per page, two rules give two full pages and then one empty page, which is three
  // GETs.
  f.neutron.SetPageSize(1);
  ASSERT_OK(f.net.SecurityGroupRules().Create(
      f.env.ctx, {.direction = "ingress", .ethertype = "IPv4", .security_group_id = "sg-a"}));
  ASSERT_OK(f.net.SecurityGroupRules().Create(
      f.env.ctx, {.direction = "egress", .ethertype = "IPv4", .security_group_id = "sg-a"}));
  auto rules = f.net.SecurityGroupRules().List(f.env.ctx, {.security_group_id = "sg-a"});
  ASSERT_OK(rules);
  ASSERT_EQ(rules->size(), 2u);
  // The rules come back in creation order, ingress first.
  EXPECT_EQ((*rules)[0].direction, "ingress");
  EXPECT_EQ((*rules)[1].direction, "egress");
  EXPECT_EQ(f.Requests("GET", "security-group-rules").size(), 3u);

  ASSERT_OK(f.net.QoSRules().Create(f.env.ctx, "pol-a", {.max_kbps = 5, .direction = "ingress"}));
  auto bw = f.net.QoSRules().List(f.env.ctx, "pol-a", {});
  ASSERT_OK(bw);
  ASSERT_EQ(bw->size(), 2u);
  // The seeded bwl-a comes first, then the rule just created with max_kbps 5.
  EXPECT_EQ((*bw)[0].id, "bwl-a");
  EXPECT_EQ((*bw)[1].max_kbps, 5);

  // A name that no network has: an empty list, no error.
  auto none = f.net.Networks().List(f.env.ctx, {.name = "missing"});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(NetworkServiceTest, CreatesThroughADomainScopedClientMustNameTheProject) {
  struct Case {
    const char* name;
    std::function<core::Error(const NetworkService&, const core::Context&, const std::string&)>
        create;
  };
  const Case cases[] = {
      {"security group rule",
       [](const NetworkService& n, const core::Context& ctx, const std::string& project) {
         return n.SecurityGroupRules()
             .Create(ctx, {.direction = "ingress",
                           .ethertype = "IPv4",
                           .security_group_id = "sg-a",
                           .project_id = project})
             .error();
       }},
      {"QoS policy",
       [](const NetworkService& n, const core::Context& ctx, const std::string& project) {
         return n.QoSPolicies().Create(ctx, {.name = "q", .project_id = project}).error();
       }},
      {"RBAC policy",
       [](const NetworkService& n, const core::Context& ctx, const std::string& project) {
         return n.RBACPolicies()
             .Create(ctx, {.action = "access_as_external",
                           .object_type = "network",
                           .target_tenant = "p2",
                           .object_id = "net-a",
                           .project_id = project})
             .error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeutronEnv f;
    // The token has no project, so a create that names no project has none to fall back on.
    ASSERT_OK(f.Start({}, /*domain_scope=*/true));
    // An empty project is sent as such, and the service refuses it with 400 and its own text.
    core::Error refused = c.create(f.net, f.env.ctx, "");
    EXPECT_EQ(httperr::StatusOf(Cause(refused)), 400);
    EXPECT_THAT(refused, tmtest::ErrorHasText("requires that tenant_id is specified"));
    // The same create succeeds once it names p1, the project that owns sg-a, pol-a and net-a.
    EXPECT_OK(c.create(f.net, f.env.ctx, "p1"));
  }
}

TEST(NetworkServiceTest, BandwidthLimitRulesOfOneDirectionAreSelectedInTheClient) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  // pol-a now holds the egress bwl-a and this ingress rule, so each direction filter must return
  // exactly one of them.
  ASSERT_OK(f.net.QoSRules().Create(f.env.ctx, "pol-a", {.max_kbps = 5, .direction = "ingress"}));
  for (const char* direction : {"egress", "ingress"}) {
    SCOPED_TRACE(direction);
    auto rules = f.net.QoSRules().List(f.env.ctx, "pol-a", {.direction = direction});
    ASSERT_OK(rules);
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ((*rules)[0].direction, direction);
  }
  // The service's answer to the filter itself.
  core::Error refused = f.net.holder().Do(f.env.ctx, "raw", [](const ServiceClient& sc) {
    Call c = Call::Get({"qos", "policies", "pol-a", "bandwidth_limit_rules"});
    c.query.Set("direction", "egress");
    return sc.Do(c).error();
  });
  EXPECT_EQ(httperr::StatusOf(Cause(refused)), 400);
  EXPECT_THAT(refused, tmtest::ErrorHasText("['direction'] is invalid attribute for filtering"));
}

TEST(NetworkServiceTest, WithoutTheVPNExtensionVPNQuotasAreLeftOutAndNoConnectionIsCounted) {
  for (bool vpn : {true, false}) {
    SCOPED_TRACE(vpn);
    NeutronEnv f;
    // Removed before the login, so the client sees the service without the VPN extension from its
    // first lookup.
    if (!vpn) f.neutron.RemoveExtension("vpnaas");
    // The connection is seeded in both runs, so an empty list without the extension comes from the
    // client and not from the fake's data.
    f.neutron.Add("ipsec-site-connections", {{"name", "c1"}, {"project_id", "p1"}});
    ASSERT_OK(f.Start());
    NetworkQuotaUpdateOpts o;
    o.floating_ip = 5;
    o.ip_sec_site_connection = 3;
    // Two rounds show that the second update and list still see the same answer to the one
    // extension lookup.
    for (int round = 0; round < 2; ++round) {
      auto q = f.net.Quotas().Update(f.env.ctx, "p1", o);
      ASSERT_OK(q);
      EXPECT_EQ(q->floating_ip, 5);
      // Without the extension, ipsec_site_connection is stripped from the body and reads 0 in the
      // answer, while floatingip is still applied.
      EXPECT_EQ(q->ip_sec_site_connection, vpn ? 3 : 0);
      auto conns = f.net.VPNConnections().List(f.env.ctx, {.tenant_id = "p1"});
      ASSERT_OK(conns);
      EXPECT_EQ(conns->size(), vpn ? 1u : 0u);
    }
    auto put = f.Requests("PUT", "quotas/p1");
    ASSERT_EQ(put.size(), 2u);
    EXPECT_EQ(json::parse(put[1].body),
              vpn ? json::parse(R"({"quota":{"floatingip":5,"ipsec_site_connection":3}})")
                  : json::parse(R"({"quota":{"floatingip":5}})"));
    // Without the extension, the VPN list returns empty without sending any GET.
    EXPECT_EQ(f.Requests("GET", "vpn/ipsec-site-connections").size(), vpn ? 2u : 0u);
    // Asked once for the client, also through other facades of it.
    EXPECT_EQ(f.Requests("GET", "extensions").size(), 1u);
    EXPECT_EQ(f.env.logs.Has("", "network service has no VPN extension: VPN quotas left out"),
              !vpn);
  }
}

// Refusals keep their status for the callers (404 on delete, 409 on create count as done
// there).
TEST(NetworkServiceTest, RefusalsReachTheCallerWithTheirStatus) {
  struct Case {
    const char* name;
    OpFn run;
    int status;
    const char* type;  // of the NeutronError
  };
  const std::vector<Case> cases = {
      {"get of a missing network", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.Networks().Get(ctx, "nope");
       }),
       404, "NetworkNotFound"},
      {"delete of a missing network", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.Networks().Delete(ctx, "nope");
       }),
       404, "NetworkNotFound"},
      {"delete of a rule that is gone", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroupRules().Delete(ctx, "gone");
       }),
       404, "SecurityGroupRuleNotFound"},
      {"delete of a missing QoS policy", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSPolicies().Delete(ctx, "nope");
       }),
       404, "QosPolicyNotFound"},
      {"rule of a missing security group",
       Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroupRules().Create(
             ctx, {.direction = "ingress", .ethertype = "IPv4", .security_group_id = "nope"});
       }),
       404, "SecurityGroupNotFound"},
      {"a second egress bandwidth-limit rule",
       Op([](const NetworkService& n, const core::Context& ctx) {
         // Sent without a direction, this rule conflicts with pol-a's egress bwl-a, and the
         // service answers 409.
         return n.QoSRules().Create(ctx, "pol-a", {.max_kbps = 1});
       }),
       409, "QoSRulesConflict"},
      {"an RBAC policy that exists", Op([](const NetworkService& n, const core::Context& ctx) {
         // The same policy is created twice. The first call succeeds, and the second one's 409 is
         // what is returned. r starts as an error in case the loop never assigns it.
         core::Result<neutron::RBACPolicy> r = core::New("not run");
         for (int i = 0; i < 2; ++i) {
           r = n.RBACPolicies().Create(ctx, {.action = "access_as_shared",
                                             .object_type = "network",
                                             .target_tenant = "p2",
                                             .object_id = "net-a"});
         }
         return r;
       }),
       409, "DuplicateRbacPolicy"},
      {"a security group rule that exists",
       Op([](const NetworkService& n, const core::Context& ctx) {
         core::Result<SecurityGroupRule> r = core::New("not run");
         for (int i = 0; i < 2; ++i) {
           r = n.SecurityGroupRules().Create(
               ctx, {.direction = "ingress", .ethertype = "IPv4", .security_group_id = "sg-a"});
         }
         return r;
       }),
       409, "SecurityGroupRuleExists"},
      {"ports without a protocol", Op([](const NetworkService& n, const core::Context& ctx) {
         // Ports given without a protocol pass the client's checks, and the service answers 400.
         return n.SecurityGroupRules().Create(ctx, {.direction = "ingress",
                                                    .ethertype = "IPv4",
                                                    .security_group_id = "sg-a",
                                                    .port_range_min = 22,
                                                    .port_range_max = 22});
       }),
       400, "SecurityGroupProtocolRequiredWithPorts"},
      {"a port range upside down", Op([](const NetworkService& n, const core::Context& ctx) {
         // A minimum port of 443 above a maximum of 80 is not checked by the client, and the
         // service refuses it with 400.
         return n.SecurityGroupRules().Create(ctx, {.direction = "ingress",
                                                    .ethertype = "IPv4",
                                                    .security_group_id = "sg-a",
                                                    .port_range_min = 443,
                                                    .port_range_max = 80,
                                                    .protocol = "tcp"});
       }),
       400, "SecurityGroupInvalidPortRange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeutronEnv f;
    // Retries are on, yet each refusal still arrives with its status, so callers can treat a 404
    // on delete or a 409 on create as done.
    ASSERT_OK(f.Start({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())}));
    core::Error err = c.run(f.net, f.env.ctx);
    ASSERT_TRUE(err);
    // The refusal must be the root cause of the error as a StatusError, carrying the service's
    // body with a NeutronError type and message.
    auto* refusal = dynamic_cast<const httperr::StatusError*>(Cause(err).node());
    ASSERT_NE(refusal, nullptr) << err.text();
    EXPECT_EQ(refusal->status(), c.status);
    auto body = json::parse(refusal->body());
    EXPECT_EQ(body["NeutronError"]["type"], c.type) << refusal->body();
    EXPECT_TRUE(body["NeutronError"]["message"].is_string());
  }
}

// Filters match texts exactly, as the service's query does: a name in another case is
// another name.
TEST(NetworkServiceTest, ListFiltersMatchTextsExactly) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  // Only the exact text matches: a different case ("Public") or a prefix ("publ") finds no
  // network.
  for (const auto& [name, count] : {std::pair{"public", 1u}, {"Public", 0u}, {"publ", 0u}}) {
    SCOPED_TRACE(name);
    auto got = f.net.Networks().List(f.env.ctx, {.name = name});
    ASSERT_OK(got);
    EXPECT_EQ(got->size(), count);
  }
}

TEST(NetworkServiceTest, RecordsThatFailTheirChecksSendNothing) {
  struct Case {
    const char* name;
    OpFn run;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"rule without direction", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroupRules().Create(ctx,
                                              {.ethertype = "IPv4", .security_group_id = "sg-a"});
       }),
       "direction"},
      {"rule with an unknown ethertype", Op([](const NetworkService& n, const core::Context& ctx) {
         // "ipv4" in lower case is refused by the client, while "IPv4" in the other cases is
         // accepted.
         return n.SecurityGroupRules().Create(
             ctx, {.direction = "ingress", .ethertype = "ipv4", .security_group_id = "sg-a"});
       }),
       "ethertype"},
      {"rule without security group", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.SecurityGroupRules().Create(ctx, {.direction = "ingress", .ethertype = "IPv4"});
       }),
       "security group id"},
      {"RBAC policy without object", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.RBACPolicies().Create(
             ctx, {.action = "access_as_shared", .object_type = "network", .target_tenant = "p2"});
       }),
       "object_id"},
      {"id that is no path segment", Op([](const NetworkService& n, const core::Context& ctx) {
         // ".." is refused before sending because it cannot stand as a path segment.
         return n.Networks().Get(ctx, "..");
       }),
       ".."},
      {"empty policy id", Op([](const NetworkService& n, const core::Context& ctx) {
         return n.QoSRules().Update(ctx, "", "bwl-a", {.max_kbps = 1});
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeutronEnv f;
    ASSERT_OK(f.Start({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())}));
    // Clears the login's requests, so any request seen afterwards came from the failed operation.
    f.env.server.ClearRequests();
    EXPECT_THAT(c.run(f.net, f.env.ctx), tmtest::ErrorHasText(c.text));
    // The list holds no request on any path, not just on the operation's own path.
    EXPECT_TRUE(f.env.server.Requests().empty());
  }
}

TEST(NetworkServiceTest, IdsArePercentEscapedInPaths) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  f.neutron.Add("networks", {{"id", "a/b?c"}});
  // The fake matches the id unescaped, while the recorded target shows "/" as %2F and "?" as %3F.
  // Without the escaping, the id would split the path and start a query.
  auto n = f.net.Networks().Get(f.env.ctx, "a/b?c");
  ASSERT_OK(n);
  EXPECT_EQ(n->id, "a/b?c");
  auto reqs = f.Requests("GET", "networks/a/b?c");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/network/v2.0/networks/a%2Fb%3Fc");

  // Neither id exists, so the answer is 404, but the PUT is still sent, with "#" escaped as %23
  // and the space as %20.
  auto r = f.net.QoSRules().Update(f.env.ctx, "pol#1", "r 2", {.max_kbps = 1});
  EXPECT_EQ(httperr::StatusOf(Cause(r.error())), 404);
  auto puts = f.Requests("PUT", "qos/policies/pol#1/bandwidth_limit_rules/r 2");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/network/v2.0/qos/policies/pol%231/bandwidth_limit_rules/r%202");
}

TEST(NetworkServiceTest, RecordsDecodeTheServiceObjects) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  // A floating IP added without a port reads its port_id as an empty string.
  f.neutron.Add("floatingips",
                {{"id", "fip-1"}, {"project_id", "p1"}, {"floating_ip_address", "198.51.100.7"}});
  f.neutron.Add("ipsec-site-connections",
                {{"id", "c1"},
                 {"project_id", "p1"},
                 {"psk", "very-secret"},
                 {"peer_cidrs", {"10.1.0.0/24"}},
                 {"dpd", {{"action", "restart"}, {"interval", 15}, {"timeout", 60}}}});
  // Gives the seeded group sg-a one rule, which the group list below must carry in its
  // security_group_rules.
  ASSERT_OK(f.net.SecurityGroupRules().Create(
      f.env.ctx, {.direction = "ingress", .ethertype = "IPv4", .security_group_id = "sg-a"}));

  auto nets = f.net.Networks().List(f.env.ctx, {.name = "public"});
  ASSERT_OK(nets);
  ASSERT_EQ(nets->size(), 1u);
  const Network& net = (*nets)[0];
  EXPECT_EQ(net.id, "net-a");
  EXPECT_TRUE(net.admin_state_up);
  EXPECT_EQ(net.status, "ACTIVE");
  EXPECT_EQ(net.project_id, "p1");
  EXPECT_EQ(net.tenant_id, "p1");
  ASSERT_TRUE(net.created_at.has_value());
  EXPECT_EQ(net.created_at->time_since_epoch(), std::chrono::seconds(1767607200));

  auto groups = f.net.SecurityGroups().List(f.env.ctx, {.name = "default", .project_id = "p1"});
  ASSERT_OK(groups);
  ASSERT_EQ(groups->size(), 1u);
  ASSERT_EQ((*groups)[0].security_group_rules.size(), 1u);
  EXPECT_EQ((*groups)[0].security_group_rules[0].port_range_min, 0) << "null reads 0";
  EXPECT_TRUE((*groups)[0].stateful);

  auto fips = f.net.FloatingIPs().List(f.env.ctx, {.tenant_id = "p1"});
  ASSERT_OK(fips);
  ASSERT_EQ(fips->size(), 1u);
  EXPECT_EQ((*fips)[0].floating_ip_address, "198.51.100.7");
  EXPECT_EQ((*fips)[0].port_id, "");

  auto conns = f.net.VPNConnections().List(f.env.ctx, {.tenant_id = "p1"});
  ASSERT_OK(conns);
  ASSERT_EQ(conns->size(), 1u);
  // The pre-shared key is read through Reveal, and the peer CIDRs and dead peer detection settings
  // decode into their own types.
  EXPECT_EQ((*conns)[0].psk.Reveal(), "very-secret");
  EXPECT_EQ((*conns)[0].peer_cidrs, std::vector<std::string>{"10.1.0.0/24"});
  EXPECT_EQ((*conns)[0].dpd, (neutron::DeadPeerDetection{"restart", 15, 60}));

  auto policies = f.net.QoSPolicies().List(f.env.ctx, {.name = "limit"});
  ASSERT_OK(policies);
  ASSERT_EQ(policies->size(), 1u);
  ASSERT_EQ((*policies)[0].rules.size(), 1u);
  // A policy's rules are kept as JSON text, so the rate of bwl-a is read by parsing the text.
  EXPECT_EQ(json::parse((*policies)[0].rules[0])["max_kbps"], 200000);

  // The update goes through the facade that the listed record carries. The answer shows the new
  // description and a revision_number of 1.
  auto updated = (*policies)[0].service.Update(f.env.ctx, "pol-a", {.description = "d"});
  ASSERT_OK(updated);
  EXPECT_EQ(updated->description, "d");
  EXPECT_EQ(updated->revision_number, 1);

  // An accepted answer without its object is an error.
  f.neutron.Inject("POST", "qos/policies", {httpfake::Reply::Json(201, "{}")});
  EXPECT_THAT(f.net.QoSPolicies().Create(f.env.ctx, {.name = "x"}),
              tmtest::ErrorHasText("failed to decode \"policy\" of the answer: missing"));
}

TEST(NetworkServiceTest, NetworkGetReadsTheNetworkAgainThroughItsFacade) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  auto nets = f.net.Networks().List(f.env.ctx, {.name = "public"});
  ASSERT_OK(nets);
  ASSERT_EQ(nets->size(), 1u);
  const Network first = (*nets)[0];

  // Reads networks/net-a through the facade that the listed record carries. Only the
  // neutron::Network parts are compared, leaving out the facade member.
  auto again = first.Get(f.env.ctx);
  ASSERT_OK(again);
  EXPECT_EQ(static_cast<const neutron::Network&>(*again),
            static_cast<const neutron::Network&>(first));
  EXPECT_EQ(f.Requests("GET", "networks/net-a").size(), 1u);

  ASSERT_OK(f.net.Networks().Delete(f.env.ctx, "net-a"));
  // The copy made before the delete keeps its facade and fields, but reading through it now gets
  // the service's 404.
  auto gone = first.Get(f.env.ctx);
  EXPECT_EQ(httperr::StatusOf(Cause(gone.error())), 404);
  EXPECT_EQ(first.id, "net-a");
  EXPECT_EQ(first.name, "public");
}

// Each request is counted under the name of the operation that sent it.
TEST(NetworkServiceTest, RequestsAreCountedUnderTheirOperationNames) {
  NeutronEnv f;
  auto metrics = NewMetrics("");
  Credentials creds = f.env.DomainCredentials();
  creds.scope = Scope();
  creds.scope.project_id = "p1";
  // Logs in scoped to p1 with metrics counted, so every request from here on is named.
  auto c = f.env.LoginCounted(metrics, &creds);
  ASSERT_OK(c);
  const NetworkService n = c->NetworkService("", {});
  const core::Context& ctx = f.env.ctx;

  ASSERT_OK(n.Networks().Get(ctx, "net-a"));
  ASSERT_OK(n.Networks().List(ctx, {}));
  ASSERT_OK(n.SecurityGroups().List(ctx, {}));
  auto rule = n.SecurityGroupRules().Create(
      ctx, {.direction = "ingress", .ethertype = "IPv4", .security_group_id = "sg-a"});
  ASSERT_OK(rule);
  ASSERT_OK(n.SecurityGroupRules().List(ctx, {}));
  // A delete through the facade of a created rule is counted under the same operation name as one
  // through the service's accessor.
  ASSERT_OK(rule->service.Delete(ctx, rule->id));
  ASSERT_OK(n.FloatingIPs().List(ctx, {}));
  ASSERT_OK(n.VPNConnections().List(ctx, {}));
  NetworkQuotaUpdateOpts q;
  q.floating_ip = 1;
  // This body holds no VPN counter, so "GET extensions.list" in the set does not come from this
  // quota update.
  ASSERT_OK(n.Quotas().Update(ctx, "p1", q));
  auto policy = n.QoSPolicies().Create(ctx, {.name = "p"});
  ASSERT_OK(policy);
  ASSERT_OK(n.QoSPolicies().List(ctx, {}));
  ASSERT_OK(n.QoSPolicies().Update(ctx, policy->id, {.is_default = false}));
  ASSERT_OK(n.QoSRules().Create(ctx, policy->id, {.max_kbps = 1}));
  auto rules = n.QoSRules().List(ctx, policy->id, {});
  ASSERT_OK(rules);
  ASSERT_EQ(rules->size(), 1u);
  ASSERT_OK(n.QoSRules().Update(ctx, policy->id, (*rules)[0].id, {.max_kbps = 2}));
  ASSERT_OK(n.RBACPolicies().Create(ctx, {.action = "access_as_shared",
                                          .object_type = "qos_policy",
                                          .target_tenant = "p2",
                                          .object_id = policy->id}));
  ASSERT_OK(n.RBACPolicies().List(ctx, {}));
  ASSERT_OK(n.QoSPolicies().Delete(ctx, policy->id));
  ASSERT_OK(n.Networks().Delete(ctx, "net-a"));

  // Counted gives a set, so an operation sent several times appears once. "POST
  // auth.tokens.create" is the login, and the VPN list is counted as "vpn.list", not under its
  // path.
  EXPECT_EQ(tmtest::SdiEnv::Counted(*metrics), (std::set<std::string>{
                                                   "POST auth.tokens.create",
                                                   "GET extensions.list",
                                                   "GET networks.get",
                                                   "GET networks.list",
                                                   "DELETE networks.delete",
                                                   "GET security-groups.list",
                                                   "GET security-group-rules.list",
                                                   "POST security-group-rules.create",
                                                   "DELETE security-group-rules.delete",
                                                   "GET floatingips.list",
                                                   "GET vpn.list",
                                                   "PUT network.quotas.update",
                                                   "GET qos-policies.list",
                                                   "POST qos-policies.create",
                                                   "PUT qos-policies.update",
                                                   "DELETE qos-policies.delete",
                                                   "GET qos-bandwidth-limit-rules.list",
                                                   "POST qos-bandwidth-limit-rules.create",
                                                   "PUT qos-bandwidth-limit-rules.update",
                                                   "GET rbac-policies.list",
                                                   "POST rbac-policies.create",
                                               }));
}

// What keeps a network in use gives way only in the order the service allows: the floating
// IP, then the server's port, then the router's interface (not through the port API), then
// the router; the network then takes its subnet and DHCP port with it.
TEST(NetworkServiceTest, RoutersPortsAndFloatingIPsGoInTheOrderTheServiceAllows) {
  NeutronEnv f;
  f.neutron.Add("subnets", {{"id", "sub-a"},
                            {"network_id", "net-a"},
                            {"cidr", "10.0.0.0/24"},
                            {"gateway_ip", "10.0.0.1"},
                            {"project_id", "p1"}});
  f.neutron.Add("routers", {{"id", "r-a"}, {"name", "edge"}, {"project_id", "p1"}});
  // Returns the id of the router's interface port on sub-a. The refusals below name that port.
  const std::string iface = f.neutron.AddRouterInterface("r-a", "sub-a");
  f.neutron.Add("ports", {{"id", "port-dhcp"},
                          {"network_id", "net-a"},
                          {"device_owner", "network:dhcp"},
                          {"project_id", "p1"}});
  f.neutron.Add("ports", {{"id", "port-vm"},
                          {"network_id", "net-a"},
                          {"device_id", "vm-1"},
                          {"device_owner", "compute:nova"},
                          {"fixed_ips", {{{"subnet_id", "sub-a"}, {"ip_address", "10.0.0.5"}}}},
                          {"project_id", "p1"}});
  f.neutron.Add("floatingips", {{"id", "fip-a"},
                                {"port_id", "port-vm"},
                                {"router_id", "r-a"},
                                {"fixed_ip_address", "10.0.0.5"},
                                {"project_id", "p1"}});
  auto metrics = NewMetrics("");
  Credentials creds = f.env.DomainCredentials();
  creds.scope = Scope();
  creds.scope.project_id = "p1";
  auto c = f.env.LoginCounted(metrics, &creds);
  ASSERT_OK(c);
  const NetworkService n = c->NetworkService("", {});
  const core::Context& ctx = f.env.ctx;
  // An ASSERT inside this lambda returns only from the lambda, so a failed cast ends that single
  // check and not the test.
  auto refused = [](const core::Error& err, int status, const char* type) {
    auto* refusal = dynamic_cast<const httperr::StatusError*>(Cause(err).node());
    ASSERT_NE(refusal, nullptr) << err.text();
    EXPECT_EQ(refusal->status(), status);
    EXPECT_EQ(json::parse(refusal->body())["NeutronError"]["type"], type) << refusal->body();
  };

  // While fip-a holds port-vm, each of these is refused in turn. The interface port cannot be
  // deleted through the port API, and the router cannot go while it has an interface.
  refused(n.Networks().Delete(ctx, "net-a"), 409, "NetworkInUse");
  refused(n.Ports().Delete(ctx, iface), 409, "ServicePortInUse");
  refused(n.Routers().Delete(ctx, "r-a"), 409, "RouterInUse");
  refused(n.Routers().RemoveInterface(ctx, "r-a", {.port_id = iface}), 409,
          "RouterInterfaceInUseByFloatingIP");
  // A subnet that the router has no interface on is the service's 404, not a client error.
  refused(n.Routers().RemoveInterface(ctx, "r-a", {.subnet_id = "sub-other"}), 404,
          "RouterInterfaceNotFoundForSubnet");
  refused(n.FloatingIPs().Delete(ctx, "fip-gone"), 404, "FloatingIPNotFound");

  ASSERT_OK(n.FloatingIPs().Delete(ctx, "fip-a"));
  auto ports = n.Ports().List(ctx, {.network_id = "net-a"});
  ASSERT_OK(ports);
  // The network holds the interface port, the DHCP port and port-vm, listed in the order they were
  // added, which puts port-vm third.
  ASSERT_EQ(ports->size(), 3u);
  std::vector<std::string> interfaces;
  for (const auto& p : *ports) {
    // Exactly one of the three is a router interface, and it belongs to r-a.
    if (p.IsRouterInterface()) interfaces.push_back(p.id + " of " + p.device_id);
  }
  EXPECT_THAT(interfaces, ::testing::ElementsAre(iface + " of r-a"));
  EXPECT_EQ((*ports)[2].fixed_ips,
            (std::vector<neutron::PortFixedIP>{{.subnet_id = "sub-a", .ip_address = "10.0.0.5"}}));
  ASSERT_OK(n.Ports().Delete(ctx, "port-vm"));
  // With the floating IP and port-vm gone, the same removal that was refused with 409 now
  // succeeds.
  ASSERT_OK(n.Routers().RemoveInterface(ctx, "r-a", {.port_id = iface}));
  auto sent = f.Requests("PUT", "routers/r-a/remove_router_interface");
  ASSERT_FALSE(sent.empty());
  // The body names the interface by its port alone, as port_id.
  EXPECT_EQ(json::parse(sent.back().body), (json{{"port_id", iface}}));
  // A second removal of the same interface is the service's 404.
  refused(n.Routers().RemoveInterface(ctx, "r-a", {.port_id = iface}), 404,
          "RouterInterfaceNotFound");
  auto routers = n.Routers().List(ctx, {.project_id = "p1"});
  ASSERT_OK(routers);
  ASSERT_EQ(routers->size(), 1u);
  EXPECT_EQ((*routers)[0].name, "edge");
  ASSERT_OK(n.Routers().Delete(ctx, "r-a"));
  // Deleting the network takes its subnet and DHCP port with it, so the fake holds neither subnets
  // nor ports afterwards.
  ASSERT_OK(n.Networks().Delete(ctx, "net-a"));
  EXPECT_EQ(f.neutron.Count("subnets"), 0u);
  EXPECT_EQ(f.neutron.Count("ports"), 0u);

  // The earlier refusals are counted too, under the same names as the calls that later succeeded.
  EXPECT_EQ(tmtest::SdiEnv::Counted(*metrics), (std::set<std::string>{
                                                   "POST auth.tokens.create",
                                                   "DELETE networks.delete",
                                                   "GET ports.list",
                                                   "DELETE ports.delete",
                                                   "GET routers.list",
                                                   "PUT routers.remove_interface",
                                                   "DELETE routers.delete",
                                                   "DELETE floatingips.delete",
                                               }));
}

TEST(NetworkServiceTest, RouterInterfaceIsNamedByPortOrSubnetAlone) {
  NeutronEnv f;
  ASSERT_OK(f.Start());
  for (const neutron::RouterInterfaceOpts& o :
       {neutron::RouterInterfaceOpts{}, neutron::RouterInterfaceOpts{"p", "s"}}) {
    EXPECT_THAT(f.net.Routers().RemoveInterface(f.env.ctx, "r-a", o),
                tmtest::ErrorHasText("by its port or its subnet"));
  }
  // Neither refused call reached the service.
  EXPECT_TRUE(f.Requests("PUT", "routers/r-a/remove_router_interface").empty());
}

}  // namespace
}  // namespace sdi
