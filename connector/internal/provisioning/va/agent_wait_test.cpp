/*
 * Checks AgentQuery::Matches case by case against one query. The query has host "zv-va-t", one
 * agent listed before, and a start 1000 hours after the clock's epoch. The cases vary the host
 * name, the prior listing and the registration time.
 */
#include "connector/internal/provisioning/va/agent_wait.h"

#include <gtest/gtest.h>

namespace va {
namespace {

TEST(AgentQuery, MatchesOnlyTheNewAppliancesAgent) {
  const core::TimePoint began = core::TimePoint() + std::chrono::hours(1000);
  const uuidx::UUID older = uuidx::UUID::NewV4();
  AgentQuery q;
  q.host_name = "zv-va-t";
  q.known_before = {older};
  q.since = began;

  struct Case {
    const char* title;
    std::string host;
    bool known;
    core::TimePoint registered;
    bool want;
  };
  for (const Case& tc : {
           // One minute and two hours before the start fall on either side of the five-minute
           // skew. The cases with a zero time take the undated path, where only known_before
           // decides.
           Case{"new agent of the new VM", "zv-va-t", false, began + std::chrono::minutes(3), true},
           Case{"another host", "zv-va-u", false, began + std::chrono::minutes(3), false},
           Case{"listed before the deployment began", "zv-va-t", true,
                began + std::chrono::minutes(3), false},
           Case{"registered long before", "zv-va-t", false, began - std::chrono::hours(2), false},
           Case{"a clock a little behind ours", "zv-va-t", false, began - std::chrono::minutes(1),
                true},
           Case{"host name in capitals", "ZV-VA-T", false, began + std::chrono::minutes(3), true},
           Case{"host name with a domain", "zv-va-t.novalocal", false,
                began + std::chrono::minutes(3), true},
           Case{"another host with the name as its prefix", "zv-va-tt", false,
                began + std::chrono::minutes(3), false},
           Case{"without a registration date, not listed before", "zv-va-t", false,
                core::TimePoint(), true},
           Case{"without a registration date, listed before", "zv-va-t", true, core::TimePoint(),
                false},
       }) {
    SCOPED_TRACE(tc.title);
    agent_manager::Agent a;
    // Known cases reuse the id placed in known_before; the others get a fresh random id.
    a.id = tc.known ? older : uuidx::UUID::NewV4();
    a.host_name = tc.host;
    a.registration_date.time = tc.registered;
    EXPECT_EQ(q.Matches(a), tc.want);
  }
}

}  // namespace
}  // namespace va
