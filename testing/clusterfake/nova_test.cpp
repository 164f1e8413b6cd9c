// The Nova fake against recorded answers of the compute service.
#include "testing/clusterfake/nova.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

TEST(NovaFake, AnswersAsTheServiceDoes) {
  for (const char* name :
       {"nova/flavors-list-without-microversion.json", "nova/server-create-without-networks.json"}) {
    SCOPED_TRACE(name);
    tmtest::SdiEnv env;
    Nova nova(env.keystone, &env.clock);
    auto f = LoadFixture(name);
    ASSERT_OK(f);
    if (f->setup.contains("flavor")) {
      nova.AddFlavor({{"id", f->setup["flavor"]},
                      {"name", "m1.small"},
                      {"ram", 2048},
                      {"disk", 20},
                      {"vcpus", 2}});
    }
    auto c = env.Login();
    ASSERT_OK(c);
    auto got = Replay(env.ctx, c->ComputeService(f->setup.value("microversion", ""), {}).holder(),
                      env.keystone.InternalBase() + "/compute", *f);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(*f, *got), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace clusterfake
