#include "connector/pkg/va/vadeploy/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/model/errorm/interface.h"
#include "testing/error_matchers.h"

namespace vadeploy {
namespace {

TEST(ActivityKind, NamesItsActivities) {
  EXPECT_EQ(String(ActivityKind::ImageUpload), "image-upload");
  EXPECT_EQ(String(ActivityKind::VMCreation), "vm-creation");
  EXPECT_EQ(String(static_cast<ActivityKind>(7)), "ActivityKind(7)");
}

TEST(Deploy, RefusesABadBuildSourceBeforeAnyRequest) {
  struct Case {
    std::string source, branch, build;
    std::string message;
  };
  for (const Case& tc : {
           Case{"builds", "", "0", "invalid build_storage_build \"0\": must be a positive integer"},
           Case{"builds", "", "x", "invalid build_storage_build \"x\": must be a positive integer"},
           Case{"released", "main", "-5",
                "invalid build_storage_build \"-5\": must be a positive integer"},
           Case{"", "release/24.10", "",
                "build_storage_branch requires build_storage_source to be set"},
           Case{"", "release/24.10", "42",
                "build_storage_branch requires build_storage_source to be set"},
           Case{"", "", "42", "build_storage_build requires build_storage_source to be set"},
           Case{"Released", "", "",
                "invalid build_storage_source \"Released\": must be \"builds\", \"released\", or "
                "empty"},
       }) {
    SCOPED_TRACE(tc.source + "|" + tc.branch + "|" + tc.build);
    Config cfg;
    cfg.BuildStorageSource = tc.source;
    cfg.BuildStorageBranch = tc.branch;
    cfg.BuildStorageBuild = tc.build;
    // Unreachable on purpose: the checks come before any request.
    cfg.DatacenterURL = "https://127.0.0.1:1";
    bool asked = false;
    cfg.NewActivity = [&](ActivityKind) {
      asked = true;
      return progress::Discarder();
    };
    auto res = Deploy(core::Context::Background(), cfg);
    EXPECT_THAT(res, tmtest::ErrorHasText("resolve VA image: "));
    EXPECT_THAT(res, tmtest::ErrorHasText(tc.message));
    const auto* coded = core::As<errorm::Interface>(res.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Kind().code, "VAImageResolveFailed");
    EXPECT_FALSE(asked);
  }
}

}  // namespace
}  // namespace vadeploy
