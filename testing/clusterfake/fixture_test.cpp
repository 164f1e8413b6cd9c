// The comparison that every replay test rests on: a fake that answers unlike the recording must
// be told apart, or the replay tests pass whatever the fakes answer.
#include "testing/clusterfake/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace clusterfake {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The recorded answer every case compares against: a nested object with a null member, a one-item
// array, one pointer compared by value, one header compared by value and one by name only.
Fixture Recorded() {
  Fixture f;
  f.status = 200;
  f.answer = json::parse(R"({"server": {"id": "a", "links": [{"rel": "self"}], "task": null},
                             "servers_links": [{"rel": "next"}]})");
  // Only this member is held to its recorded value; "/server/id" is compared by type alone, so the
  // "another id" case below yields no difference.
  f.exact = {"/servers_links/0/rel"};
  f.headers = {{"Vary", {"OpenStack-API-Version"}}};
  f.headers_present = {"Location"};
  return f;
}

TEST(FixtureTest, DifferencesNameEachWayAnAnswerDiffers) {
  const json same = Recorded().answer;
  struct Case {
    const char* what;
    int status;
    json answer;
    std::vector<std::string> want;
  };
  json missing = same;
  missing["server"].erase("task");
  json extra = same;
  extra["server"]["fault"] = json::object();
  json retyped = same;
  retyped["server"]["task"] = "deleting";
  json shorter = same;
  shorter["server"]["links"] = json::array();
  json other_value = same;
  other_value["servers_links"][0]["rel"] = "previous";
  json other_id = same;
  other_id["server"]["id"] = "b";
  // Each case changes one thing of the recorded answer and names the single line Differences must
  // give: the type case shows the recorded type and value against the fake's, the array case the
  // two lengths.
  const Case cases[] = {
      {"the same shape", 200, same, {}},
      {"another id: values are not compared", 200, other_id, {}},
      {"another status", 404, same, {"status: recorded 200, fake answers 404"}},
      {"a member missing", 200, missing, {"/server/task: recorded, missing in the fake's answer"}},
      {"a member more", 200, extra, {"/server/fault: in the fake's answer, not recorded"}},
      {"a member of another type",
       200,
       retyped,
       {"/server/task: recorded null null, fake answers string \"deleting\""}},
      {"an array of another length",
       200,
       shorter,
       {"/server/links: recorded 1 items, fake answers 0"}},
      {"an exact member with another value",
       200,
       other_value,
       {"/servers_links/0/rel: recorded \"next\", fake answers \"previous\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Recorded() per case, so every case compares against the same untouched fixture.
    EXPECT_EQ(Differences(Recorded(), c.status, c.answer), c.want);
  }
}

TEST(FixtureTest, HeadersAreComparedByValueOrByName) {
  Replayed got;
  got.status = 200;
  got.answer = Recorded().answer;
  got.header.Set("Vary", "OpenStack-API-Version");
  got.header.Set("Location", "http://127.0.0.1/servers/a");
  // Location is checked by name only, so any value passes.
  EXPECT_THAT(Differences(Recorded(), got), IsEmpty());

  // Cleared so that Location is missing and Vary carries another value; the value difference is
  // expected before the missing name.
  got.header = {};
  got.header.Set("Vary", "X-OpenStack-Nova-API-Version");
  EXPECT_THAT(Differences(Recorded(), got),
              ElementsAre("header Vary: recorded [\"OpenStack-API-Version\"], fake answers "
                          "[\"X-OpenStack-Nova-API-Version\"]",
                          "header Location: recorded, missing"));
}

TEST(FixtureTest, FillPutsTheSetupsIdsIntoRequestAndAnswer) {
  Fixture f;
  f.path = "/servers/{server}/action";
  f.query = "marker={server}";
  f.request_body = json::parse(R"({"os-stop": null, "note": "{server} {other}"})");
  f.request_headers = {{"X-Id", "{server}"}};
  f.answer = json::parse(R"({"message": "Instance {server} could not be found.", "code": 404})");
  // Only "server" has an id, so "{other}" shows what happens to a name the setup did not make.
  const Fixture filled = Fill(f, {{"server", "s-1"}});
  EXPECT_EQ(filled.path, "/servers/s-1/action");
  EXPECT_EQ(filled.query, "marker=s-1");
  EXPECT_EQ(filled.request_body["note"], "s-1 {other}") << "an unknown name stays as written";
  // A null in the body stays null: only texts are filled.
  EXPECT_TRUE(filled.request_body["os-stop"].is_null());
  EXPECT_EQ(filled.request_headers[0].second, "s-1");
  EXPECT_EQ(filled.answer["message"], "Instance s-1 could not be found.");
  // Values of the answer that are not texts are kept as they are.
  EXPECT_EQ(filled.answer["code"], 404);
}

}  // namespace
}  // namespace clusterfake
