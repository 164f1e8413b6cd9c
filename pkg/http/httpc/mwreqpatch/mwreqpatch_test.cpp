/*
 * Checks that AgentDirect puts the target agent in front of the URL path as a single escaped
 * segment, keeps the query string and any trailing slash, and refuses "." and "..".
 */
#include "pkg/http/httpc/mwreqpatch/mwreqpatch.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace mwreqpatch {
namespace {

TEST(AgentDirectTest, PrefixesThePathWithTheAgentAsOneSegment) {
  struct Case {
    std::string agent, url, want;  // want empty: refused
  };
  // No agent header leaves the URL as given. A slash is escaped as %2F, so "../../admin" stays
  // inside the prefix as one segment.
  const Case cases[] = {
      {"", "https://cloud/api/tasks/", "https://cloud/api/tasks/"},
      {"A", "https://cloud/api/tasks/", "https://cloud/api/agent_direct/A/api/tasks/"},
      {"A", "https://cloud/api/tasks?x=1", "https://cloud/api/agent_direct/A/api/tasks?x=1"},
      {"a/b", "https://cloud/api/tasks", "https://cloud/api/agent_direct/a%2Fb/api/tasks"},
      {"../../admin", "https://cloud/api/tasks",
       "https://cloud/api/agent_direct/..%2F..%2Fadmin/api/tasks"},
      {"..", "https://cloud/api/tasks", ""},
      {".", "https://cloud/api/tasks", ""},
  };
  PatchFunc patch = AgentDirect();
  for (const auto& c : cases) {
    httpc::Request req = httpc::NewRequest(core::Context::Background(), "GET", c.url, "");
    if (!c.agent.empty()) req.header.Set("X-Zet-TargetAgent", c.agent);
    auto out = patch(req);
    if (c.want.empty()) {
      // The text is EscapePathSegment's error wrapped by the patch.
      ASSERT_THAT(out, tmtest::ErrorTextIs("invalid X-Zet-TargetAgent: invalid path segment \"" +
                                           c.agent + "\""))
          << c.agent;
      continue;
    }
    ASSERT_OK(out) << c.agent;
    EXPECT_EQ(out->url, c.want) << c.agent;
  }
}

}  // namespace
}  // namespace mwreqpatch
