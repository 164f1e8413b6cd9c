// The Glance fake against the image service's recorded answers (fixtures/glance): every call
// the connector makes of it, with the errors it relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/glance.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// Each request on a fresh fake holding the recording's images (each id kept under its "as"),
// taking uploads as a stream when the setup says "stream", sent with a domain-scoped token
// unless it says "token": false.
TEST(GlanceFixtureTest, AnswersLikeTheRecordedService) {
  const char* const names[] = {
      "image-create.json",
      "image-create-read-only.json",
      "image-get.json",
      "image-get-unknown.json",
      "images-list-first-page.json",
      "images-list-last-page.json",
      "image-upload.json",
      "image-upload-active.json",
      "image-upload-wrong-type.json",
      "image-delete.json",
      "image-delete-unknown.json",
      "request-without-token.json",
      "image-upload-without-token.json",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto loaded = LoadFixture(std::string("glance/") + name);
    ASSERT_OK(loaded);
    tmtest::SdiEnv env;
    Glance glance(env.keystone);
    // The uploads of a streaming fake reach a front port of their own.
    if (loaded->setup.value("stream", false)) glance.StreamUploads();
    const std::string url = glance.Url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::map<std::string, std::string> ids;
    for (json image : loaded->setup.value("images", json::array())) {
      const std::string as = image.value("as", "");
      image.erase("as");
      const std::string id = glance.Add(std::move(image));
      if (!as.empty()) ids[as] = id;
    }
    httpc::Header header;
    if (loaded->setup.value("token", true)) {
      ASSERT_OK(env.Login());
      header.Set("X-Auth-Token", env.keystone.Issued().back());
    }
    const Fixture f = Fill(*loaded, ids);
    auto got = ReplayRaw(port, "/image", f, header);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(f, *got), ::testing::IsEmpty()) << got->answer.dump();
  }
}

}  // namespace
}  // namespace clusterfake
