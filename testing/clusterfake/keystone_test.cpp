// The Keystone fake against recorded answers of the identity service.
#include "testing/clusterfake/keystone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// Each fixture's setup block drives the seeding: list_limit, the number of tagged or untagged
// projects in "d-default", an optional tag and a number of projects in domain "other"; a missing
// key gives 0 or the empty tag, so a fixture without "elsewhere" seeds no other-domain projects.
TEST(KeystoneFake, ListsAsTheServiceAnswersThem) {
  for (const char* name :
       {"keystone/projects-list-truncated.json", "keystone/projects-list-limit-ignored.json",
        "keystone/projects-list-domain-scope.json"}) {
    SCOPED_TRACE(name);
    tmtest::SdiEnv env;
    KeystoneResources res(env.keystone);
    auto f = LoadFixture(name);
    ASSERT_OK(f);
    env.keystone.SetListLimit(f->setup.value("list_limit", 0));
    const std::string tag = f->setup.value("tag", "");
    for (int i = 0; i < f->setup.value("projects", 0); ++i) {
      json p = {{"name", "p" + std::to_string(i)}, {"domain_id", "d-default"}};
      if (!tag.empty()) p["tags"] = {tag};
      res.Add("projects", p);
    }
    // A project the tag filter leaves out, so that the list is cut after the filter.
    if (!tag.empty()) res.Add("projects", {{"name", "untagged"}, {"domain_id", "d-default"}});
    // Projects of another domain, which the domain-scoped token does not see.
    for (int i = 0; i < f->setup.value("elsewhere", 0); ++i) {
      res.Add("projects", {{"name", "e" + std::to_string(i)}, {"domain_id", "other"}});
    }
    // Replay sends the fixture's recorded request through the logged-in client's identity service
    // to the internal base URL; Differences lists where the fake's status and answer depart from
    // the recorded ones, so an empty list means the fake answered as the service did.
    auto c = env.Login();
    ASSERT_OK(c);
    auto got =
        Replay(env.ctx, c->IdentityService("", {}).holder(), env.keystone.InternalBase(), *f);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(*f, got->status, got->answer), ::testing::IsEmpty());
  }
}

// Nothing is seeded here; each fixture's recorded refusal is replayed and compared the same way as
// the listings above.
TEST(KeystoneFake, RefusesWhatTheServiceRefuses) {
  for (const char* name : {"keystone/project-create-tag-with-slash.json",
                           "keystone/user-create-unknown-option.json"}) {
    SCOPED_TRACE(name);
    tmtest::SdiEnv env;
    KeystoneResources res(env.keystone);
    auto f = LoadFixture(name);
    ASSERT_OK(f);
    auto c = env.Login();
    ASSERT_OK(c);
    auto got =
        Replay(env.ctx, c->IdentityService("", {}).holder(), env.keystone.InternalBase(), *f);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(*f, got->status, got->answer), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace clusterfake
