// The Cinder fake against the block storage service's recorded answers (fixtures/cinder): every
// call the connector makes of it at its microversion, with the errors it relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/clusterfake/cinder.h"
#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// The members of a setup entry that are the object itself (the rest say how to add it).
json ObjectOf(const json& entry, const std::map<std::string, std::string>& ids) {
  json o = Filled(entry, ids);
  o.erase("as");
  if (o.contains("volume")) {
    o["volume_id"] = o["volume"];
    o.erase("volume");
  }
  return o;
}

// Each request on a fresh fake holding the recording's volume types, volumes and snapshots
// (each id kept under its "as"), sent below the endpoint of the catalog's project with a
// domain-scoped token unless the setup says "token": false.
TEST(CinderFixtureTest, AnswersLikeTheRecordedService) {
  const char* const names[] = {
      "volumes-list-by-name.json",
      "volumes-list-first-page.json",
      "volume-delete.json",
      "volume-delete-unknown.json",
      "volume-delete-with-snapshot.json",
      "snapshots-list-by-volume.json",
      "snapshot-get.json",
      "snapshot-get-unknown.json",
      "snapshot-delete.json",
      "volume-types-list.json",
      "quota-set-update.json",
      "quota-set-update-unknown-counter.json",
      "quota-set-delete.json",
      "microversion-too-new.json",
      "request-without-token.json",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto loaded = LoadFixture(std::string("cinder/") + name);
    ASSERT_OK(loaded);
    tmtest::SdiEnv env;
    Cinder cinder(env.keystone);
    const json& setup = loaded->setup;
    std::map<std::string, std::string> ids;
    auto keep = [&](const json& entry, const std::string& id) {
      if (entry.contains("as")) ids[entry["as"]] = id;
    };
    for (const json& t : setup.value("types", json::array())) {
      keep(t, cinder.AddVolumeType(ObjectOf(t, ids)));
    }
    for (const json& v : setup.value("volumes", json::array())) {
      keep(v, cinder.AddVolume(ObjectOf(v, ids)));
    }
    for (const json& s : setup.value("snapshots", json::array())) {
      keep(s, cinder.AddSnapshot(ObjectOf(s, ids)));
    }
    httpc::Header header;
    if (setup.value("token", true)) {
      ASSERT_OK(env.Login());
      header.Set("X-Auth-Token", env.keystone.Issued().back());
    }
    const Fixture f = Fill(*loaded, ids);
    auto got = ReplayRaw(env.server.Port(), cinder.Path(), f, header);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(f, *got), ::testing::IsEmpty()) << got->answer.dump();
  }
}

}  // namespace
}  // namespace clusterfake
