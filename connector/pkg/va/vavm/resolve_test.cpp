/*
 * Tests flavor and network resolution against a fresh fake hub per case. Flavors are registered
 * with the id "id-" plus their name, so a returned id maps back to the expected name. The captured
 * log is searched for the fallback and duplicate-name warnings.
 */
#include "connector/pkg/va/vavm/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/model/errorm/interface.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace vavm {
namespace {

using nlohmann::json;

std::string CodeOfError(const core::Error& err) {
  const auto* d = core::As<errorm::Interface>(err);
  return d ? d->Kind().code : "";
}

struct FlavorSpec {
  const char* name;
  int vcpus;
  int ram;
};

TEST(ResolveFlavorID, ANamedFlavorWinsElseTheSmallestSuitableOne) {
  // Only c, d and e meet 2 vCPUs and 4096 MB: a has 1 vCPU and b has 2048 MB. Of those, e (2,
  // 4096) beats d (2, 8192) on RAM and c (4, 4096) on vCPUs.
  const std::vector<FlavorSpec> mixed = {
      {"a", 1, 8192}, {"b", 2, 2048}, {"c", 4, 4096}, {"d", 2, 8192}, {"e", 2, 4096}};
  struct Case {
    const char* title;
    std::vector<FlavorSpec> flavors;
    std::string name;
    std::string want;  // flavor name; empty: the error below
  };
  for (const Case& tc : {
           Case{"the smallest of those large enough", mixed, "", "e"},
           Case{"a named flavor is used even when it is small", mixed, "a", "a"},
           Case{"an unknown name falls back to the search", mixed, "zz", "e"},
           Case{"exactly the minimum is suitable", {{"x", 2, 4096}}, "", "x"},
           Case{"the name is compared case-sensitively", mixed, "A", "e"},
           Case{"nothing large enough", {{"x", 1, 8192}, {"y", 1, 16384}}, "", ""},
       }) {
    SCOPED_TRACE(tc.title);
    clusterfake::HubEnv env;
    for (const FlavorSpec& f : tc.flavors) {
      env.cluster.nova().AddFlavor({{"id", std::string("id-") + f.name},
                                    {"name", f.name},
                                    {"vcpus", f.vcpus},
                                    {"ram", f.ram}});
    }
    auto got = ResolveFlavorID(env.ctx, *env.hub, tc.name);
    if (tc.want.empty()) {
      EXPECT_THAT(got,
                  tmtest::ErrorHasText("no flavor found with at least 2 vCPUs and 4096 MB RAM"));
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, "id-" + tc.want);
    // The fallback warning is expected exactly when a non-empty name found no flavor; an empty
    // name searches without warning.
    EXPECT_EQ(env.logs.Find("configured flavor not found, searching for suitable alternative")
                  .has_value(),
              !tc.name.empty() && tc.want != tc.name);
  }
}

TEST(ResolveNetworkIDs, GivesTheFirstNetworkOfEachNameInOrder) {
  clusterfake::HubEnv env;
  // Two networks share the name "a", and the test expects the first one added.
  const std::string a1 = env.cluster.neutron().Add("networks", {{"name", "a"}});
  env.cluster.neutron().Add("networks", {{"name", "a"}});
  const std::string c = env.cluster.neutron().Add("networks", {{"name", "c"}});

  auto ids = ResolveNetworkIDs(env.ctx, *env.hub, {"c", "a"});
  ASSERT_OK(ids);
  // The ids follow the order of the requested names, c then a, not the order of creation.
  EXPECT_EQ(*ids, (std::vector<std::string>{c, a1}));
  auto warning = env.logs.Find("multiple networks match name, using first");
  ASSERT_TRUE(warning.has_value());
  // Field values are compared as JSON, so the count is "2" and the id is a quoted string.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*warning, "total-matches"), "2");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*warning, "network-id"), json(a1).dump());

  // "a" resolves but "b" does not, and the whole call fails without returning partial ids.
  auto missing = ResolveNetworkIDs(env.ctx, *env.hub, {"a", "b"});
  EXPECT_THAT(missing, tmtest::ErrorHasText("network \"b\" not found"));
  EXPECT_EQ(CodeOfError(missing.error()), "NetworkNotFound");

  EXPECT_THAT(ResolveNetworkIDs(env.ctx, *env.hub, {}),
              tmtest::ErrorHasText("no networks specified"));
}

}  // namespace
}  // namespace vavm
