// The Nova fake against the compute service's recorded answers (fixtures/nova): every call the
// connector makes of it at its microversion, with the errors and the paging it relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/nova.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// Each request on a fresh fake holding the recording's flavors, hypervisors and servers (each
// server's id kept under its "as"), sent with a domain-scoped token unless the setup says
// "token": false.
TEST(NovaFixtureTest, AnswersLikeTheRecordedService) {
  const char* const names[] = {
      "server-create.json",
      "server-create-unknown-flavor.json",
      "server-get.json",
      "server-get-unknown.json",
      "servers-list-first-page.json",
      "servers-list-last-page.json",
      "servers-list-unknown-marker.json",
      "server-delete.json",
      "server-delete-unknown.json",
      "server-stop.json",
      "server-start.json",
      "server-shelve.json",
      "server-unshelve.json",
      "server-stop-stopped.json",
      "server-action-unknown.json",
      "flavors-list-public.json",
      "flavors-list-first-page.json",
      "hypervisors-list.json",
      "hypervisors-list-with-servers.json",
      "quota-set-detail.json",
      "quota-set-update.json",
      "quota-set-update-unknown-counter.json",
      "quota-set-delete.json",
      "request-without-token.json",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto loaded = LoadFixture(std::string("nova/") + name);
    ASSERT_OK(loaded);
    tmtest::SdiEnv env;
    Nova nova(env.keystone, &env.clock);
    const json& setup = loaded->setup;
    for (const json& f : setup.value("flavors", json::array())) nova.AddFlavor(f);
    for (const json& h : setup.value("hypervisors", json::array())) nova.AddHypervisor(h);
    std::map<std::string, std::string> ids;
    for (const json& s : setup.value("servers", json::array())) {
      const std::string id = nova.AddServer(s["name"], s["status"]);
      if (s.contains("as")) ids[s["as"]] = id;
    }
    httpc::Header header;
    if (setup.value("token", true)) {
      ASSERT_OK(env.Login());
      header.Set("X-Auth-Token", env.keystone.Issued().back());
    }
    const Fixture f = Fill(*loaded, ids);
    auto got = ReplayRaw(env.server.Port(), Nova::kPath, f, header);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(f, *got), ::testing::IsEmpty()) << got->answer.dump();
  }
}

}  // namespace
}  // namespace clusterfake
