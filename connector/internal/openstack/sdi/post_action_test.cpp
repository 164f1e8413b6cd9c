/*
 * Tests postAction against a fake identity service that routes server actions. It covers a shelve
 * with a null body, a console request whose answer is decoded, and a start on a missing server
 * whose 404 still shows through the wrapped error.
 */
#include "connector/internal/openstack/sdi/post_action.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

TEST(PostAction, SendsOneActionAndDecodesItsAnswer) {
  tmtest::SdiEnv env;
  env.keystone.Route("POST", "/compute/v2.1/servers/{id}/action", [](server::Request& r) {
    // The id "gone" is the only one answered 404; it drives the failure case at the end.
    if (r.Param("id") == "gone") return clusterfake::Keystone::Json(404, {{"itemNotFound", {}}});
    return clusterfake::Keystone::Json(202, {{"console", {{"type", "novnc"}}}});
  });
  auto c = env.Login();
  ASSERT_OK(c);
  serviceClientHolder nova = c->ComputeService("2.70", {}).holder();
  nlohmann::json answer;
  ASSERT_OK(nova.Do(env.ctx, "servers.shelve", [&](const ServiceClient& sc) {
    return postAction(sc, "servers", "s/1", "shelve", nullptr, nullptr);
  }));
  ASSERT_OK(nova.Do(env.ctx, "servers.console", [&](const ServiceClient& sc) {
    return postAction(sc, "servers", "s2", "os-getVNCConsole", {{"type", "novnc"}}, &answer);
  }));
  auto reqs = env.server.Requests();
  ASSERT_GE(reqs.size(), 3u);
  // The second-to-last request is the shelve: the slash in "s/1" is escaped as %2F so the id stays
  // one path segment, and a null body still sends the action key, as {"shelve":null}.
  EXPECT_EQ(reqs[reqs.size() - 2].target, "/compute/v2.1/servers/s%2F1/action");
  EXPECT_EQ(nlohmann::json::parse(reqs[reqs.size() - 2].body),
            nlohmann::json::parse(R"({"shelve":null})"));
  EXPECT_EQ(answer["console"]["type"], "novnc");

  core::Error err = nova.Do(env.ctx, "servers.start", [&](const ServiceClient& sc) {
    return postAction(sc, "servers", "gone", "os-start", nullptr, nullptr);
  });
  EXPECT_THAT(err, tmtest::ErrorHasText(
                       "failed to do custom action \"os-start\" with resource-id \"gone\": request "
                       "POST "));
  // Cause strips the action wrapper, so the status error underneath still reports 404.
  EXPECT_EQ(httperr::StatusOf(Cause(err)), 404);
}

}  // namespace
}  // namespace sdi
