// The Cinder and Glance fakes against recorded answers of the block storage and image
// services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/image_images.h"
#include "connector/internal/openstack/sdi/image_service.h"
#include "pkg/http/httpc/body.h"
#include "testing/clusterfake/cinder.h"
#include "testing/clusterfake/fixture.h"
#include "testing/clusterfake/glance.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace clusterfake {
namespace {

using nlohmann::json;

// Each fixture gets a fresh environment, so volumes from one fixture never reach the next.
TEST(CinderFake, AnswersAsTheServiceDoes) {
  for (const char* name : {"cinder/versions.json", "cinder/volumes-list-offset.json"}) {
    SCOPED_TRACE(name);
    tmtest::SdiEnv env;
    Cinder cinder(env.keystone, "p-admin");
    auto f = LoadFixture(name);
    ASSERT_OK(f);
    std::vector<std::string> ids;
    // The fixture's setup gives the number of volumes to create, 0 when absent. Example: 2 makes
    // "v1" and "v2" in project "p-admin", and their ids are kept in order.
    for (int i = 0; i < f->setup.value("volumes", 0); ++i) {
      ids.push_back(cinder.AddVolume({{"name", "v" + std::to_string(i + 1)},
                                      {"size", 1},
                                      {"os-vol-tenant-attr:tenant_id", "p-admin"}}));
    }
    // Block storage answers a project's token: the domain's catalog has no endpoint of it.
    const sdi::Credentials creds = env.ProjectCredentials();
    auto c = env.Login({}, &creds);
    ASSERT_OK(c);
    // The block storage fake is served under "/volume" on the same server as Keystone.
    auto got = Replay(env.ctx, c->BlockStorageService("", {}).holder(),
                      env.keystone.InternalBase() + "/volume", *f);
    ASSERT_OK(got);
    // An empty list of differences means the fake's answer matches the recorded one.
    EXPECT_THAT(Differences(*f, *got), ::testing::IsEmpty());
    if (!ids.empty()) {
      // The page starts after the offset, and its next link keeps the offset.
      ASSERT_EQ(got->answer["volumes"].size(), 1u);
      // With offset 1 the page skips the first volume and starts with the second id.
      EXPECT_EQ(got->answer["volumes"][0]["id"], ids[1]);
      EXPECT_THAT(got->answer["volumes_links"][0]["href"].get<std::string>(),
                  ::testing::HasSubstr("offset=1"));
    }
  }
}

TEST(GlanceFake, AnswersAsTheServiceDoes) {
  for (const char* name :
       {"glance/image-create-duplicate-id.json", "glance/image-after-upload.json"}) {
    SCOPED_TRACE(name);
    tmtest::SdiEnv env;
    Glance glance(env.keystone);
    auto f = LoadFixture(name);
    ASSERT_OK(f);
    auto c = env.Login();
    ASSERT_OK(c);
    sdi::ImageService images = c->ImageService("", {});
    // Adds an image under the id given in the fixture's setup before the replay.
    if (f->setup.contains("image")) {
      glance.Add({{"id", f->setup["image"]}, {"name", "first"}});
    }
    if (f->setup.contains("uploaded")) {
      const std::string id = f->setup["uploaded"];
      glance.Add(
          {{"id", id}, {"name", "img"}, {"container_format", "bare"}, {"disk_format", "raw"}});
      // The factory returns a fresh ten-byte body each time it is called; the length 10 matches
      // it.
      sdi::ImageData data{
          [] { return core::Result<httpc::BodyPtr>(httpc::MakeBytesBody("0123456789")); }, 10};
      // The upload happens before the replay, so the replay sees the image in its uploaded state.
      ASSERT_OK(images.Images().Upload(env.ctx, id, data));
    }
    auto got = Replay(env.ctx, images.holder(), env.keystone.InternalBase() + "/image", *f);
    ASSERT_OK(got);
    EXPECT_THAT(Differences(*f, *got), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace clusterfake
