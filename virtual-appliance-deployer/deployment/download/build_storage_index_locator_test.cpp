/*
 * Tests the build-storage locator against a fake HTTPS server holding two trees, a CI one and a
 * released one, reached through IndexProvider. The fake records HEAD and GET requests per build.
 * The tests therefore check the chosen version and archive URL, and also which builds were probed
 * and which were fetched. They cover newest-first choice, configured builds skipping the listing
 * and HEAD, builds passed over for a bad status or an unparsable file, nested and odd branch
 * names, branches rejected before any request, and missing roots when no hosts are set.
 */
#include "virtual-appliance-deployer/deployment/download/build_storage_index_locator.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "testing/appliancefake/build_storage.h"
#include "testing/appliancefake/download_area.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "virtual-appliance-deployer/deployment/download/index_provider.h"

namespace download {
namespace {

using appliancefake::BuildStorage;
using Builds = std::vector<int64_t>;

// Both trees on one HTTPS server, as the provider builds their roots from the hosts.
class BuildStorageLocatorTest : public ::testing::Test {
 protected:
  httpfake::Server server_{appliancefake::HttpsOptions()};
  BuildStorage ci_{server_, "/builds/vx/main/"};
  BuildStorage released_{server_, "/released/vx/main/"};
  tmtest::TempDir dir_;
  // Both roots use this host, so Tree() can form the expected URLs from a root path alone.
  const std::string host_ = "127.0.0.1:" + std::to_string(server_.Port());
  // The client trusts the fake server's CA file. dir_ is declared before provider_, so it is
  // constructed first and can write that file.
  IndexProvider provider_ =
      IndexProvider()
          .WithHTTPClient(httpc::ClientBuilder(clocking::Real())
                              .WithCAFile(dir_.Write("ca.pem", server_.CaPem()))
                              .Build())
          .WithBuildStorageHosts(host_, host_);
  core::Context ctx_ = core::Context::Background();

  std::string Tree(const std::string& root) const { return "https://" + host_ + root; }
};

TEST_F(BuildStorageLocatorTest, NewestBuildWithAVersionFile) {
  // Build 1200 has no version file, 99 is older, and 1000's file has uneven spacing that the
  // parser must accept.
  ci_.AddBuild("master", 99, BuildStorage::VersionFile(23, 12));
  ci_.AddBuild("master", 1200, std::nullopt);
  ci_.AddBuild("master", 1000, "MAJOR_VERSION = 24\nMINOR_VERSION=10\n");

  const BuildStorageIndexLocator locator = provider_.BuildStorage();
  auto link = locator.FindVersion(ctx_);
  ASSERT_OK(link);
  // HEADs go newest first and stop at the first usable build, so 99 is never probed and only
  // 1000's file is fetched.
  EXPECT_EQ(ci_.Heads(), (Builds{1200, 1000}));
  EXPECT_EQ(ci_.Gets(), (Builds{1000}));

  auto index = (*link)->Load(ctx_);
  ASSERT_OK(index);
  EXPECT_EQ((*index)->Version(), "24.10.1000");
  auto url = (*index)->FindComponent("KPXAppliance");
  ASSERT_OK(url);
  EXPECT_EQ(url->String(), Tree("/builds/vx/main/") + "master/1000/Media64/KPXAppliance_1000.zip");
  // The index holds only the appliance component.
  EXPECT_EQ((*index)->FindComponent("KPXAgent").error().text(), "component \"KPXAgent\" not found");
  for (const char* id : {"KPXAppliance", "KPXAgent"}) {
    auto size = (*index)->FindComponentSize(id);
    ASSERT_OK(size);
    EXPECT_EQ(*size, 0) << id;
  }
}

TEST_F(BuildStorageLocatorTest, AConfiguredBuildIsUsedWithoutTheHeadCheck) {
  released_.AddBuild("master", 1234, "# release\nMAJOR_VERSION = 24\nMINOR_VERSION=10\n");
  // 2000 is newer than 1234, so the version 24.10.1234 shows that the configured number was used.
  released_.AddBuild("master", 2000, BuildStorage::VersionFile(25, 1));

  auto link = provider_.ReleasedBuildStorage().Build(1234).FindVersion(ctx_);
  ASSERT_OK(link);
  auto index = (*link)->Load(ctx_);
  ASSERT_OK(index);
  EXPECT_EQ((*index)->Version(), "24.10.1234");
  EXPECT_TRUE(released_.Heads().empty());
  EXPECT_EQ(released_.Gets(), (Builds{1234}));
  EXPECT_TRUE(server_.Requests("GET", "/released/vx/main/master/").empty())
      << "no listing for a configured build";

  // Build 7 was never added, so its version file answers 404 and the fetch error is wrapped with
  // the build number.
  const std::string file = Tree("/released/vx/main/") + "master/7/Media64/Vers.ion";
  EXPECT_EQ(provider_.ReleasedBuildStorage().Build(7).FindVersion(ctx_).error().text(),
            "failed to fetch version file for build 7: failed to download " + file +
                ": status 404 (Not Found)");
  // A 200 answer holding only MAJOR_VERSION fails while parsing, not while fetching.
  released_.SetVersionFileReply("master", 8, httpfake::Reply::Status(200, "MAJOR_VERSION=24\n"));
  EXPECT_EQ(provider_.ReleasedBuildStorage().Build(8).FindVersion(ctx_).error().text(),
            "failed to parse version file for build 8: invalid version file: missing "
            "MAJOR_VERSION or MINOR_VERSION");
}

TEST_F(BuildStorageLocatorTest, BuildsThatCannotBeUsedArePassedOver) {
  // 3000 answers HEAD with 500, 2500's file does not parse, 2000 is listed twice.
  ci_.AddBuild("master", 2000, BuildStorage::VersionFile(24, 3));
  ci_.AddBuild("master", 3000, BuildStorage::VersionFile(25, 1));
  // A HEAD answer of 500 skips 3000 before any GET.
  ci_.SetVersionFileReply("master", 3000, httpfake::Reply::Status(500));
  ci_.AddBuild("master", 2500, "MAJOR_VERSION=25\nMINOR_VERSION=two\n");
  ci_.AddBuild("master", 2000, BuildStorage::VersionFile(24, 3));

  auto link = provider_.BuildStorage().FindVersion(ctx_);
  ASSERT_OK(link);
  EXPECT_EQ((*(*link)->Load(ctx_))->Version(), "24.3.2000");
  // 2000 is probed only once: the search stops at its first entry, which succeeds.
  EXPECT_EQ(ci_.Heads(), (Builds{3000, 2500, 2000}));

  ci_.SetVersionFileReply("master", 2000, httpfake::Reply::Status(404));
  EXPECT_EQ(provider_.BuildStorage().FindVersion(ctx_).error().text(),
            "no builds with version file found in branch \"master\"");
  // The second run probes 3000, 2500 and both entries of 2000, which is four HEADs on top of the
  // first run's three.
  EXPECT_EQ(ci_.Heads().size(), 3u + 4u) << "the repeated build is tried twice";
}

TEST_F(BuildStorageLocatorTest, BranchesAndTheirListings) {
  ci_.AddBuild("release/24.10", 51, BuildStorage::VersionFile(24, 10));
  // A nested branch puts both of its segments into the listing path and the archive path.
  auto link = provider_.BuildStorage().Branch("release/24.10").FindVersion(ctx_);
  ASSERT_OK(link);
  auto index = (*link)->Load(ctx_);
  ASSERT_OK(index);
  EXPECT_EQ((*index)->FindComponent("KPXAppliance")->String(),
            Tree("/builds/vx/main/") + "release/24.10/51/Media64/KPXAppliance_51.zip");

  // Branch and Build give copies; the locator copied from keeps the defaults.
  const BuildStorageIndexLocator base = provider_.BuildStorage();
  const BuildStorageIndexLocator changed = base.Branch("dev").Build(3);
  EXPECT_EQ(base.branch(), "master");
  EXPECT_FALSE(base.build_number().has_value());
  EXPECT_EQ(changed.branch(), "dev");
  EXPECT_EQ(changed.build_number(), 3);

  const std::string listing = Tree("/builds/vx/main/") + "nobranch/";
  // The listing's 404 error passes through unwrapped.
  EXPECT_EQ(provider_.BuildStorage().Branch("nobranch").FindVersion(ctx_).error().text(),
            "failed to download " + listing + ": status 404 (Not Found)");

  // A listing that links only to the parent yields no build numbers.
  ci_.SetListingReply("empty", httpfake::Reply::Status(200, "<html><a href=\"../\">..</a></html>"));
  EXPECT_EQ(provider_.BuildStorage().Branch("empty").FindVersion(ctx_).error().text(),
            "no builds found in branch \"empty\"");

  // A branch cannot leave the tree or reach a query.
  const size_t before = server_.Requests().size();
  // Each of these has an empty, "." or ".." segment. With or without a build, the branch is
  // checked before any request, so the request count stays the same.
  for (const char* branch : {"../released", "a/../../x", "", "a//b", "./a", "a/"}) {
    EXPECT_THAT(provider_.BuildStorage().Branch(branch).FindVersion(ctx_),
                tmtest::ErrorHasText("invalid branch"))
        << branch;
    EXPECT_THAT(provider_.BuildStorage().Branch(branch).Build(5).FindVersion(ctx_),
                tmtest::ErrorHasText("invalid branch"))
        << branch;
  }
  EXPECT_EQ(server_.Requests().size(), before);
  // A branch with "?" and "#" is valid. It is escaped, so it cannot start a query or fragment in
  // the archive URL.
  ci_.AddBuild("odd?x#y", 9, BuildStorage::VersionFile(24, 10));
  auto odd = provider_.BuildStorage().Branch("odd?x#y").Build(9).FindVersion(ctx_);
  ASSERT_OK(odd);
  EXPECT_EQ((*(*odd)->Load(ctx_))->FindComponent("KPXAppliance")->String(),
            Tree("/builds/vx/main/") + "odd%3Fx%23y/9/Media64/KPXAppliance_9.zip");
}

TEST(BuildStorageProvider, TreesOfTheConfiguredHosts) {
  // The released and CI hosts map to fixed tree roots, and a port is kept.
  const IndexProvider p = IndexProvider().WithBuildStorageHosts("rel.example", "ci.example:8443");
  EXPECT_EQ(p.ReleasedBuildStorage().base_url(), "https://rel.example/released/vx/main/");
  EXPECT_EQ(p.BuildStorage().base_url(), "https://ci.example:8443/builds/vx/main/");
  EXPECT_EQ(p.BuildStorage().branch(), "master");

  // Without hosts there is no tree to search.
  EXPECT_THAT(IndexProvider().BuildStorage().FindVersion(core::Context::Background()),
              tmtest::ErrorHasText("failed to parse build storage root URL: "));
  EXPECT_THAT(
      IndexProvider().ReleasedBuildStorage().Build(3).FindVersion(core::Context::Background()),
      tmtest::ErrorHasText("failed to parse build storage root URL: "));
}

}  // namespace
}  // namespace download
