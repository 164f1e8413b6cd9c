// The Keystone fake against the identity service's recorded answers (fixtures/keystone): every
// call the connector makes of it, with the errors it relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/clusterfake/cinder.h"
#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/keystone.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// Each request on a fresh fake holding what the recording's setup names ("add": objects of a
// collection, each id kept under its "as" for the placeholders; "assign": role assignments;
// "members": users of groups; "block_storage": the block-storage service in the catalog),
// sent with a domain-scoped token unless the setup says "token": false.
TEST(KeystoneFixtureTest, AnswersLikeTheRecordedService) {
  const char* const names[] = {
      "auth-token-domain-scope.json",
      "auth-token-domain-scope-block-storage.json",
      "auth-token-project-scope-without-role.json",
      "auth-token-project-scope-inherited-domain-role.json",
      "auth-token-project-scope-group-role.json",
      "auth-token-wrong-password.json",
      "auth-token-validate-unknown.json",
      "request-without-token.json",
      "project-create.json",
      "project-create-duplicate-name.json",
      "project-get.json",
      "project-get-unknown.json",
      "project-delete.json",
      "project-delete-unknown.json",
      "user-create.json",
      "users-list-by-name.json",
      "user-get-unknown.json",
      "user-delete.json",
      "group-create.json",
      "groups-list-by-name.json",
      "groups-list-other-domain-domain-scope.json",
      "group-delete.json",
      "roles-list-by-name.json",
      "role-delete.json",
      "role-assign-project-user.json",
      "role-assign-unknown-role.json",
      "role-assign-inherited.json",
      "role-assign-inherited-domain-group.json",
      "role-check-inherited-domain-group.json",
      "role-check-project-group-missing.json",
      "role-assign-inherited-domain-user.json",
      "role-check-inherited-domain-user-missing.json",
      "role-assignments-list-by-role.json",
      "domain-create.json",
      "domain-get.json",
      "domains-list-by-name.json",
      "domain-delete-enabled.json",
      "services-list-by-type.json",
      "endpoints-list-by-service.json",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto loaded = LoadFixture(std::string("keystone/") + name);
    ASSERT_OK(loaded);
    tmtest::SdiEnv env;
    KeystoneResources res(env.keystone);
    std::map<std::string, std::string> ids;
    for (const json& a : loaded->setup.value("add", json::array())) {
      const std::string id = res.Add(a["collection"], Filled(a["object"], ids));
      if (a.contains("as")) ids[a["as"]] = id;
    }
    for (const json& m : loaded->setup.value("members", json::array())) {
      const json f = Filled(m, ids);
      res.AddMember(f["group"].get<std::string>(), f["user"].get<std::string>());
    }
    std::optional<Cinder> cinder;
    if (loaded->setup.value("block_storage", false)) cinder.emplace(env.keystone);
    for (const json& a : loaded->setup.value("assign", json::array())) {
      const json f = Filled(a, ids);
      res.Assign({f["target"], f["target_id"], f["actor"], f["actor_id"], f["role_id"],
                  f.value("inherited", false)});
    }
    httpc::Header header;
    if (loaded->setup.value("token", true)) {
      ASSERT_OK(env.Login());
      header.Set("X-Auth-Token", env.keystone.Issued().back());
    }
    const Fixture f = Fill(*loaded, ids);
    auto got = ReplayRaw(env.server.Port(), "", f, header);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(f, *got), ::testing::IsEmpty()) << got->answer.dump();
  }
}

}  // namespace
}  // namespace clusterfake
