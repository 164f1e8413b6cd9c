/*
 * Tests the agent manager client against a fake HTTP server: filtered listing and the exact query
 * each filter set yields, the registration-date parser and formatter, list decoding of badly typed
 * dates, the delete query, the skipped empty delete, and the texts and identities of delete
 * errors. Some tests use cloudfake::AgentManager; others script replies with srv.On, one per call
 * in order.
 */
#include "pkg/korvane/agent_manager/agent_manager.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "pkg/http/httperr/httperr.h"
#include "testing/cloudfake/agent_manager.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"

namespace agent_manager {
namespace {

using httpfake::Reply;
using namespace std::chrono_literals;

const core::Context kBg = core::Context::Background();

AgentManagerPtr Client(const httpfake::Server& srv) {
  return NewHTTPClient(
      srv.Url(), http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build()));
}

Agent MakeAgent(std::string tenant, bool online, std::string unit) {
  Agent a;
  a.id = uuidx::UUID::NewV4();
  a.online = online;
  a.host_name = "va-" + tenant;
  a.tenant = {tenant, "Tenant " + tenant};
  a.units = {{std::move(unit)}};
  // 09:15 UTC equals the first layout case below; the date must survive the fake's encoding and
  // the client's decoding for the EXPECT_EQ against a in ListsWithFilters.
  a.registration_date.time =
      core::TimePoint(std::chrono::sys_days(std::chrono::March / 5 / 2024) + 9h + 15min);
  return a;
}

TEST(AgentManagerTest, ListsWithFilters) {
  httpfake::Server srv;
  cloudfake::AgentManager fake(srv);
  Agent a = MakeAgent("t1", true, "va-agent");
  a.cluster_id = uuidx::UUID::NewV4();
  fake.Add(a);
  fake.Add(MakeAgent("t1", false, "va-agent"));
  fake.Add(MakeAgent("t2", true, "other"));
  auto am = Client(srv);

  auto all = am->ListAgents(kBg, {});
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(srv.Requests().back().target, "/api/agent_manager/v2/agents");  // no query at all

  ListAgentParams params;
  params.tenant_id = "t1";
  params.online = true;
  params.unit_name = "va-agent";
  auto online = am->ListAgents(kBg, params);
  ASSERT_OK(online);
  ASSERT_EQ(online->size(), 1u);
  EXPECT_EQ(online->at(0), a);
  // Parameters come out in name order, not the order ListAgents sets them: tenant_id is set first
  // yet appears last.
  EXPECT_EQ(srv.Requests().back().query, "online=true&tenant_id=t1&unit=va-agent");

  ListAgentParams every;
  every.tenant_id = "t";
  every.agent_id = a.id;
  every.cluster_id = *a.cluster_id;
  every.online = false;
  every.unit_name = "u";
  every.hostname = "h";
  ASSERT_OK(am->ListAgents(kBg, every));
  EXPECT_EQ(srv.Requests().back().query, "cluster_id=" + a.cluster_id->String() +
                                             "&hostname=h&id=" + a.id.String() +
                                             "&online=false&tenant_id=t&unit=u");
}

TEST(AgentManagerTest, RegistrationDateLayout) {
  // The second case shows how offsets apply: 23:30 at -01:30 is 01:00 UTC on 1 January; the
  // failing cases are RFC 3339 text, a day that does not exist, a zone name and a trailing space.
  struct Case {
    std::string date;
    bool ok;
    core::TimePoint want;
  } cases[] = {
      {"Tue, 05 Mar 2024 10:15:00 +0100", true,
       core::TimePoint(std::chrono::sys_days(std::chrono::March / 5 / 2024) + 9h + 15min)},
      {"Sun, 31 Dec 2023 23:30:00 -0130", true,
       core::TimePoint(std::chrono::sys_days(std::chrono::January / 1 / 2024) + 1h)},
      {"Tue, 05 Mar 2024 10:15:00.250 +0000", true,
       core::TimePoint(std::chrono::sys_days(std::chrono::March / 5 / 2024) + 10h + 15min + 250ms)},
      {"2024-03-05T10:15:00Z", false, {}},
      {"Tue, 31 Feb 2024 10:15:00 +0000", false, {}},
      {"Tue, 05 Mar 2024 10:15:00 GMT", false, {}},
      {"Tue, 05 Mar 2024 10:15:00 +0100 ", false, {}},
  };
  for (const auto& tc : cases) {
    auto got = ParseRegistrationTime(tc.date);
    EXPECT_EQ(got.ok(), tc.ok) << tc.date;
    // Times are compared only when both sides expect success.
    if (got.ok() && tc.ok) {
      EXPECT_EQ(*got, tc.want) << tc.date;
    }
  }
  // Formatting writes UTC: 10:15 +0100 comes back as 09:15 +0000.
  EXPECT_EQ(FormatRegistrationTime(cases[0].want), "Tue, 05 Mar 2024 09:15:00 +0000");

  httpfake::Server srv;
  const std::string agent = R"({"id":"6f1c2b9e-3d4a-4e5f-8a7b-1c2d3e4f5a6b","registration_date":)";
  // Four replies answer the next four GETs in order: a date in the wrong layout, null, a number,
  // then an object with no "items".
  srv.On("GET", "/api/agent_manager/v2/agents",
         {Reply::Json(200, R"({"items":[)" + agent + R"("2024-03-05"}]})"),
          Reply::Json(200, R"({"items":[)" + agent + "null}]}"),
          Reply::Json(200, R"({"items":[)" + agent + "1709630100}]}"), Reply::Json(200, "{}")});
  auto am = Client(srv);
  // Only the first reply's check includes the codec's own prefix; the null and number replies are
  // checked for the REST parse prefix alone.
  EXPECT_THAT(am->ListAgents(kBg, {}),
              tmtest::ErrorHasText("failed to list available agents: rest parse body failed: "
                                   "failed to parse time: "));
  EXPECT_THAT(am->ListAgents(kBg, {}), tmtest::ErrorHasText("rest parse body failed: "));
  EXPECT_THAT(am->ListAgents(kBg, {}), tmtest::ErrorHasText("rest parse body failed: "));
  auto none = am->ListAgents(kBg, {});  // no "items": no agents
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST(AgentManagerTest, DeleteSendsSortedQueryAndNothingForNoIds) {
  httpfake::Server srv;
  cloudfake::AgentManager fake(srv);
  const Agent a = MakeAgent("t1", true, "u");
  const Agent b = MakeAgent("t1", true, "u");
  const Agent c = MakeAgent("t1", true, "u");
  for (const Agent& x : {a, b, c}) fake.Add(x);
  auto am = Client(srv);

  // Deleting two of three agents leaves one, so the fake applied both repeated id parameters.
  ASSERT_OK(am->DeleteAgents(kBg, {a.id, b.id}, true, false));
  EXPECT_EQ(srv.Requests().at(0).query,
            "force=false&id=" + a.id.String() + "&id=" + b.id.String() + "&unregister=true");
  EXPECT_EQ(fake.Count(), 1u);

  // An empty list would be an unfiltered delete: nothing is sent.
  ASSERT_OK(am->DeleteAgents(kBg, {}, true, true));
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(fake.Count(), 1u);
}

TEST(AgentManagerTest, DeleteFailures) {
  httpfake::Server srv;
  // A plain 500 first, then a JSON 404 whose domain and code the REST error text shows as
  // AM.NotFound.
  srv.On("DELETE", "/api/agent_manager/v2/agents",
         {Reply::Status(500, "boom"), Reply::Json(404, R"({"domain":"AM","code":"NotFound"})")});
  auto am = Client(srv);
  const uuidx::UUID id = uuidx::UUID::NewV4();

  core::Error server = am->DeleteAgents(kBg, {id}, true, true);
  EXPECT_EQ(server.text(),
            "communication error: rest request failed: status code returned 500: boom");
  // The 500 error matches the sentinel and still yields the HTTP status error, because BothNode
  // joins both.
  EXPECT_THAT(server, tmtest::ErrorIs(kAgentManagerCommunication));
  ASSERT_NE(core::As<httperr::StatusError>(server), nullptr);

  core::Error missing = am->DeleteAgents(kBg, {id}, true, true);
  EXPECT_EQ(missing.text(),
            "failed to delete agents: rest request failed: status code returned 404: AM.NotFound");
  // A 404 is wrapped, not joined, so it does not match the sentinel.
  EXPECT_THAT(missing, testing::Not(tmtest::ErrorIs(kAgentManagerCommunication)));
}

}  // namespace
}  // namespace agent_manager
