/*
 * Tests of vadeploy's Deploy and of how ActivityKind values are named. One test feeds invalid
 * build-storage settings and expects Deploy to fail with code VAImageResolveFailed before it opens
 * any activity. The other runs Deploy against a fake hub and a fake download area whose archive
 * the image cache cannot read. It checks that the newest listed build is resolved, that acquiring
 * the image fails, and that no VM is requested.
 */
#include "connector/pkg/va/vadeploy/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/model/errorm/interface.h"
#include "testing/appliancefake/download_area.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"

namespace vadeploy {
namespace {

TEST(ActivityKind, NamesItsActivities) {
  EXPECT_EQ(String(ActivityKind::ImageUpload), "image-upload");
  EXPECT_EQ(String(ActivityKind::VMCreation), "vm-creation");
  // A value with no name falls back to "ActivityKind(<number>)".
  EXPECT_EQ(String(static_cast<ActivityKind>(7)), "ActivityKind(7)");
}

TEST(Deploy, RefusesABadBuildSourceBeforeAnyRequest) {
  struct Case {
    std::string source, branch, build;
    std::string message;
  };
  // The cases cover a zero, non-numeric or negative build, a branch or build given without a
  // source, and a source that differs only in case.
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
    // NewActivity flips this flag, so it stays false only when Deploy opens no activity of any
    // kind.
    bool asked = false;
    cfg.NewActivity = [&](ActivityKind) {
      asked = true;
      return progress::Discarder();
    };
    auto res = Deploy(core::Context::Background(), cfg);
    EXPECT_THAT(res, tmtest::ErrorHasText("resolve VA image: "));
    EXPECT_THAT(res, tmtest::ErrorHasText(tc.message));
    // Besides its text, the error must carry a coded kind that callers can match.
    const auto* coded = core::As<errorm::Interface>(res.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Kind().code, "VAImageResolveFailed");
    EXPECT_FALSE(asked);
  }
}

TEST(Deploy, FindsTheBuildInTheDatacentersDownloadAreaAndMakesNoVMWithoutItsImage) {
  clusterfake::HubEnv env;
  env.cluster.nova().AddFlavor({{"id", "f-va"}, {"name", "va"}, {"vcpus", 2}, {"ram", 4096}});
  httpfake::Server server;
  appliancefake::DownloadArea area(server);
  // Of the two listed builds, the log check below expects 24.10.2 to be the one resolved.
  area.SetListing({"24.10.2", "24.1.5"});
  // Not an archive the image cache can read: the image cannot be had.
  const std::string url =
      area.AddFile("/files/24.10.2/KPXAppliance.zip", 1000, appliancefake::RangeAnswer::kPartial);
  area.SetInstallers("24.10.2", appliancefake::DownloadArea::ApplianceDoc(url, 1000));

  Config cfg;
  cfg.Hub = env.hub;
  cfg.DatacenterURL = server.Url();
  cfg.InsecureHTTP = true;  // the fake serves plain http
  cfg.Name = "zv-va-0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b";
  cfg.FlavorID = "f-va";
  cfg.NetworkIDs = {"n-1"};
  // Every NewActivity call takes this mutex, and the final loop reads `asked` under it too.
  std::mutex mu;
  std::vector<ActivityKind> asked;
  cfg.NewActivity = [&](ActivityKind k) {
    std::lock_guard l(mu);
    asked.push_back(k);
    return progress::Discarder();
  };

  auto res = Deploy(env.ctx, cfg);
  // The failure comes from the image cache, after the version was resolved but before any VM step.
  EXPECT_THAT(res, tmtest::ErrorHasText("acquire cached VA image: "));
  const auto* coded = core::As<errorm::Interface>(res.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Kind().code, "VAImageResolveFailed");
  EXPECT_TRUE(env.logs.Find("resolved VA image version").has_value());
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*env.logs.Find("resolved VA image version"), "version"),
            "\"24.10.2\"");
  // The fake Nova received no create request, and below no VMCreation activity was opened.
  EXPECT_TRUE(env.cluster.nova().CreateRequests().empty());
  std::lock_guard l(mu);
  for (ActivityKind k : asked) EXPECT_NE(k, ActivityKind::VMCreation);
}

}  // namespace
}  // namespace vadeploy
