/*
 * Tests for CloudIndexLocator, run against a fake HTTP server set up as a download area. The area
 * has a version listing at the kelp root, one installers document per version, and archive files
 * whose answers to range requests can be chosen. A probing locator works through the listed
 * versions newest first. For each one it fetches the document and asks for one byte of the
 * appliance archive, and it returns a link to the first version that passes. A locator without
 * probing picks the newest listed version and fetches nothing until the link is loaded. Loading
 * caches the index after a success.
 */
#include "virtual-appliance-deployer/deployment/download/cloud_index_locator.h"

#include <gtest/gtest.h>

#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/transport.h"
#include "testing/appliancefake/download_area.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"
#include "virtual-appliance-deployer/deployment/download/http_get.h"
#include "virtual-appliance-deployer/deployment/download/index_provider.h"

namespace download {
namespace {

using appliancefake::DownloadArea;
using appliancefake::RangeAnswer;
using Strings = std::vector<std::string>;

// Each test gets a fresh fake server and area; provider_ sends every request through one real
// client.
class CloudIndexLocatorTest : public ::testing::Test {
 protected:
  httpc::Client client_ = httpc::ClientBuilder(clocking::Real()).Build();
  httpfake::Server server_;
  // Built from server_, so it must stay declared after it: members are initialized in declaration
  // order.
  DownloadArea area_{server_};
  // The fake serves plain http; the https rule has its own test.
  IndexProvider provider_ = IndexProvider().WithHTTPClient(client_).WithInsecureHTTP(true);
  core::Context ctx_ = core::Context::Background();

  // A new locator on every call, so a test can change replies between searches.
  CloudIndexLocator Probing() const {
    return provider_.Cloud(server_.Url()).ProbeComponent("KPXAppliance");
  }

  // A release whose appliance archive of `size` bytes answers range requests with `answer`.
  void Release(const std::string& version, int64_t size, RangeAnswer answer) {
    // AddFile gives the archive's URL, which the version's installers document then names,
    // together with `size`.
    std::string url = area_.AddFile("/files/" + version + "/KPXAppliance.zip", size, answer);
    area_.SetInstallers(version, DownloadArea::ApplianceDoc(url, size));
  }
};

TEST_F(CloudIndexLocatorTest, ProbesNewestFirstAndTriesEachVersionOnce) {
  // Versions are compared numerically by component, so the order is 24.10.2 > 24.1.5 > 23.12.900.
  // The duplicate 24.10.2 is tried only once.
  area_.SetListing({"24.1.5", "24.10.2", "23.12.900", "24.10.2"});
  // A 404 for a document makes that version unusable, and the search moves on to the next one.
  area_.SetInstallersReply("24.10.2", httpfake::Reply::Status(404));
  Release("24.1.5", 1000, RangeAnswer::kWhole);  // the server ignores the range: not proven
  // Only this archive answers the one-byte range with a 206, so 23.12.900 is chosen.
  Release("23.12.900", 1000, RangeAnswer::kPartial);

  auto link = Probing().FindVersion(ctx_);
  ASSERT_OK(link);
  // Trace: 24.10.2 fails at its document, 24.1.5 fails at its archive, and 23.12.900 passes.
  EXPECT_EQ(area_.DocumentsFetched(), (Strings{"24.10.2", "24.1.5", "23.12.900"}));

  // The probe asked for one byte of each archive it reached.
  for (const char* v : {"24.1.5", "23.12.900"}) {
    auto reqs = area_.FileRequests(std::string("/files/") + v + "/KPXAppliance.zip");
    ASSERT_EQ(reqs.size(), 1u) << v;
    // "bytes=0-0" asks for the first byte only, so a probe never downloads the archive.
    EXPECT_EQ(reqs[0].headers.Get("Range"), "bytes=0-0") << v;
  }

  // The link holds the index it probed: loading it asks nothing more.
  const size_t before = server_.Requests().size();
  auto index = (*link)->Load(ctx_);
  ASSERT_OK(index);
  EXPECT_EQ(server_.Requests().size(), before);
  EXPECT_EQ((*index)->Version(), "23.12.900");
  auto url = (*index)->FindComponent("KPXAppliance");
  ASSERT_OK(url);
  EXPECT_EQ(url->String(), server_.Url() + "/files/23.12.900/KPXAppliance.zip");
  // The size comes from the installers document, not from the probe.
  EXPECT_EQ(*(*index)->FindComponentSize("KPXAppliance"), 1000);
  // An unknown component fails at the document lookup, with that error wrapped.
  EXPECT_EQ((*index)->FindComponent("Other").error().text(),
            "failed to find component \"Other\": unknown component ID \"Other\"");
  EXPECT_EQ((*index)->FindComponentSize("Other").error().text(),
            "failed to find component size \"Other\": unknown component ID \"Other\"");
}

// Rule shown by the table: a size of 0 in the document means the size is unknown, and then any 200
// or 206 passes. A known size passes only with a 206 whose Content-Range total equals it.
TEST_F(CloudIndexLocatorTest, RangeAnswersAndSizes) {
  struct Case {
    const char* name;
    RangeAnswer answer;
    int64_t doc_size;   // the installers document's size of the archive
    int64_t file_size;  // the archive's real size (the total of Content-Range)
    bool reachable;
  };
  const std::vector<Case> cases = {
      {"206, total equals the size", RangeAnswer::kPartial, 1000, 1000, true},
      {"206, total differs from the size", RangeAnswer::kPartial, 999, 1000, false},
      {"206 without Content-Range, size given", RangeAnswer::kPartialNoContentRange, 1000, 1000,
       false},
      {"206 without Content-Range, no size", RangeAnswer::kPartialNoContentRange, 0, 1000, true},
      {"206, no size", RangeAnswer::kPartial, 0, 1000, true},
      {"200, size given", RangeAnswer::kWhole, 1000, 1000, false},
      {"200, no size", RangeAnswer::kWhole, 0, 1000, true},
  };
  for (const Case& c : cases) {
    // A separate server and area for each case, so no replies or recorded requests carry over.
    httpfake::Server server;
    DownloadArea area(server);
    area.SetListing({"24.10.2"});
    std::string url = area.AddFile("/f/KPXAppliance.zip", c.file_size, c.answer);
    area.SetInstallers("24.10.2", DownloadArea::ApplianceDoc(url, c.doc_size));
    auto link = provider_.Cloud(server.Url()).ProbeComponent("KPXAppliance").FindVersion(ctx_);
    if (c.reachable) {
      EXPECT_OK(link) << c.name;
    } else {
      // With a single listed version, a failed probe ends the search with a count of 1.
      EXPECT_EQ(link.error().text(),
                "no KELP version found with an accessible \"KPXAppliance\" component "
                "(tried 1 versions)")
          << c.name;
    }
  }
}

// The Content-Range cases show these rules. An empty header passes only when the size is 0. The
// total after the one '/' must be written exactly and must equal the size. A "*" total, a missing
// '/', an extra '/' and a leading space all fail.
TEST_F(CloudIndexLocatorTest, SizeCheckOfContentRange) {
  struct Case {
    std::string header;
    int64_t size;
    bool pass;
  };
  const std::vector<Case> cases = {
      {"bytes 0-0/1000", 1000, true},
      {"bytes 0-0/1000", 999, false},
      {"", 0, true},
      {"", 1000, false},
      {"bytes 0-0/*", 1000, false},
      {"bytes 0-0 1000", 1000, false},
      {"bytes 0-0/1000/1000", 1000, false},
      {"bytes 0-0/ 1000", 1000, false},
      {"bytes 0-0/-5", -5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifySizeFromContentRange(c.header, c.size), c.pass) << c.header << " " << c.size;
  }
  // A 206 is accepted with any size. A 200 is accepted only when the size is unknown (0). Other
  // statuses, such as 204 and 416, are rejected.
  EXPECT_TRUE(IsStatusAcceptable(206, 1000));
  EXPECT_TRUE(IsStatusAcceptable(200, 0));
  EXPECT_FALSE(IsStatusAcceptable(200, 1));
  EXPECT_FALSE(IsStatusAcceptable(204, 0));
  EXPECT_FALSE(IsStatusAcceptable(416, 0));
}

// A transport error while probing ends the whole search, unlike a bad status or a missing
// document.
TEST_F(CloudIndexLocatorTest, ARefusedConnectionEndsTheSearch) {
  appliancefake::RefusingPort refusing;
  area_.SetListing({"24.1.5", "24.10.2"});
  const std::string dead = refusing.Url() + "/KPXAppliance.zip";
  area_.SetInstallers("24.10.2", DownloadArea::ApplianceDoc(dead, 1000));
  Release("24.1.5", 1000, RangeAnswer::kPartial);

  auto link = Probing().FindVersion(ctx_);
  ASSERT_THAT(link, tmtest::ErrorHasText("probe failed for version 24.10.2: probe request for " +
                                         dead + ": "));
  // 24.1.5 would have passed, but its document is never asked for.
  EXPECT_EQ(area_.DocumentsFetched(), (Strings{"24.10.2"})) << "older versions are not tried";
}

TEST_F(CloudIndexLocatorTest, TheEndOfTheContextEndsTheSearch) {
  // The caller's context ends while the first installers document is asked for: the search
  // stops with the cancellation instead of passing on to the next version.
  area_.SetListing({"24.1.5", "24.10.2"});
  Release("24.10.2", 1000, RangeAnswer::kPartial);
  Release("24.1.5", 1000, RangeAnswer::kPartial);
  // A cancellable child of the fixture's context; the client below cancels it.
  auto [ctx, cancel] = core::WithCancel(ctx_);
  httpc::Sender real = httpc::AsSender(httpc::Transport::Create());
  httpc::Client cancelling(
      [real, cancel = cancel](const httpc::Request& req) {
        if (req.url.find("kelp_installers.json") != std::string::npos) cancel();
        return real(req);
      },
      std::chrono::nanoseconds(0), nullptr);

  auto link = IndexProvider()
                  .WithHTTPClient(cancelling)
                  .WithInsecureHTTP(true)
                  .Cloud(server_.Url())
                  .ProbeComponent("KPXAppliance")
                  .FindVersion(ctx);
  // The search stops with the context's error, wrapped with the version, instead of moving on to
  // 24.1.5.
  EXPECT_THAT(link, tmtest::ErrorIs(core::kCanceled));
  EXPECT_THAT(link,
              tmtest::ErrorHasText("probe failed for version 24.10.2: failed to download \""));
  EXPECT_TRUE(area_.DocumentsFetched().empty());
}

// strict leaves out WithInsecureHTTP, so archives at plain http URLs are skipped without any
// request. The TLS fake's CA is written to a temporary file that the client trusts.
TEST_F(CloudIndexLocatorTest, ArchivesOnlyOverHttps) {
  httpfake::Server files(appliancefake::HttpsOptions());
  DownloadArea tls_area(files);
  tmtest::TempDir dir;
  httpc::Client trusting =
      httpc::ClientBuilder(clocking::Real()).WithCAFile(dir.Write("ca.pem", files.CaPem())).Build();
  const IndexProvider strict = IndexProvider().WithHTTPClient(trusting);

  area_.SetListing({"24.10.2", "24.1.5"});
  // The newer release offers its archive over plain http: passed over.
  Release("24.10.2", 1000, RangeAnswer::kPartial);
  std::string https_url = tls_area.AddFile("/f/KPXAppliance.zip", 1000, RangeAnswer::kPartial);
  // The TLS area must give https URLs, or the checks below would prove nothing.
  ASSERT_EQ(https_url.rfind("https://", 0), 0u);
  area_.SetInstallers("24.1.5", DownloadArea::ApplianceDoc(https_url, 1000));

  auto link = strict.Cloud(server_.Url()).ProbeComponent("KPXAppliance").FindVersion(ctx_);
  ASSERT_OK(link);
  auto index = (*link)->Load(ctx_);
  ASSERT_OK(index);
  EXPECT_EQ((*index)->Version(), "24.1.5");
  // The http archive was passed over without being asked for.
  EXPECT_TRUE(area_.FileRequests("/files/24.10.2/KPXAppliance.zip").empty());
  EXPECT_EQ(tls_area.FileRequests("/f/KPXAppliance.zip").size(), 1u);

  // An https archive that redirects to plain http is not reachable either.
  files.On("GET", "/f/moved/KPXAppliance.zip",
           httpfake::Reply::Status(302).Header("Location",
                                               server_.Url() + "/files/24.10.2/KPXAppliance.zip"));
  // 24.1.5 now points at the archive that redirects to plain http.
  area_.SetInstallers("24.1.5",
                      DownloadArea::ApplianceDoc(files.Url() + "/f/moved/KPXAppliance.zip", 1000));
  // The client refuses a redirect from https to http before sending anything there.
  EXPECT_THAT(strict.Cloud(server_.Url()).ProbeComponent("KPXAppliance").FindVersion(ctx_),
              tmtest::ErrorHasText("refusing redirect from https to"));
  EXPECT_TRUE(area_.FileRequests("/files/24.10.2/KPXAppliance.zip").empty())
      << "the redirect to plain http was followed";

  // The plain http archive, looked up directly.
  auto plain = strict.Cloud(server_.Url()).FindVersion(ctx_);
  ASSERT_OK(plain);
  auto plain_index = (*plain)->Load(ctx_);
  ASSERT_OK(plain_index);
  EXPECT_EQ((*plain_index)->FindComponent("KPXAppliance").error().text(),
            "component \"KPXAppliance\" is not served over https: " + server_.Url() +
                "/files/24.10.2/KPXAppliance.zip");
}

// "24.01.5" and "24.1.5" compare equal. The first one listed is kept, and its text is what Version
// reports. 9.1.1 is the oldest because 9 < 23.
TEST_F(CloudIndexLocatorTest, WithoutProbingTheNewestListedVersionAndNothingFetched) {
  // 24.01.5 and 24.1.5 are the same version: the first listed wins.
  area_.SetListing({"23.12.900", "24.01.5", "24.1.5", "9.1.1"});
  Release("24.01.5", 1000, RangeAnswer::kPartial);

  const CloudIndexLocator plain = provider_.Cloud(server_.Url());
  auto link = plain.FindVersion(ctx_);
  ASSERT_OK(link);
  // Choosing a version without probing fetches no document.
  EXPECT_TRUE(area_.DocumentsFetched().empty());
  auto index = (*link)->Load(ctx_);
  ASSERT_OK(index);
  EXPECT_EQ((*index)->Version(), "24.01.5");
  auto again = (*link)->Load(ctx_);
  ASSERT_OK(again);
  // The second Load returns the same cached object and fetches nothing, so one fetch in total.
  EXPECT_EQ(again->get(), index->get());
  EXPECT_EQ(area_.DocumentsFetched(), (Strings{"24.01.5"}));

  // ProbeComponent gives a copy; the locator copied from stays without probing.
  EXPECT_EQ(plain.ProbeComponent("KPXAppliance").probe_component(), "KPXAppliance");
  // An empty probe component means the locator does not probe.
  EXPECT_EQ(plain.probe_component(), "");
}

// BuildKelpRootURL keeps the scheme, user info, host and port. It drops the path, query and
// fragment and appends the fixed "/download/u/kelp/4.0/". An address without a scheme or host
// fails.
TEST_F(CloudIndexLocatorTest, RootOfTheDownloadArea) {
  struct Case {
    std::string address;
    std::string want;  // root, or the error
  };
  const std::vector<Case> cases = {
      {"https://dc.example", "https://dc.example/download/u/kelp/4.0/"},
      {"https://u:p@dc.example:8443/portal/x?y=1#z",
       "https://u:p@dc.example:8443/download/u/kelp/4.0/"},
      {"dc.example", "invalid cloud address \"dc.example\": scheme or host is missing"},
      {"https:///x", "invalid cloud address \"https:///x\": scheme or host is missing"},
      {"", "invalid cloud address \"\": scheme or host is missing"},
  };
  for (const Case& c : cases) {
    auto root = BuildKelpRootURL(c.address);
    EXPECT_EQ(root.ok() ? root->String() : root.error().text(), c.want) << c.address;
  }
  EXPECT_THAT(
      BuildKelpRootURL("http://bad host/"),
      tmtest::ErrorHasText("invalid cloud address \"http://bad host/\": failed to parse URL"));

  // A datacenter address with a path of its own still lists the fixed root.
  area_.SetListing({"24.10.2"});
  Release("24.10.2", 1000, RangeAnswer::kPartial);
  // The address's own path and query are dropped, so the fixed root is still listed and the probe
  // passes.
  EXPECT_OK(provider_.Cloud(server_.Url() + "/portal/?tenant=1")
                .ProbeComponent("KPXAppliance")
                .FindVersion(ctx_));
}

TEST_F(CloudIndexLocatorTest, ListingAndDocumentErrors) {
  const std::string root = server_.Url() + "/download/u/kelp/4.0/";
  const std::string doc = root + "24.10.2/kelp_installers.json";

  area_.SetListingReply(httpfake::Reply::Status(500));
  // Listing errors are wrapped with the root URL above the download error.
  EXPECT_EQ(Probing().FindVersion(ctx_).error().text(), "failed to list kelp root " + root +
                                                            ": failed to download " + root +
                                                            ": status 500 (Internal Server Error)");

  // A 200 listing with no version links is a parse error, not an empty search.
  area_.SetListingReply(httpfake::Reply::Status(200, "<html><a href=\"latest/\">x</a></html>"));
  EXPECT_EQ(Probing().FindVersion(ctx_).error().text(),
            "failed to parse kelp versions at \"" + root +
                "\": no kelp versions found in directory listing");

  // One byte over kMaxListingBytes is enough to fail the read.
  area_.SetListingReply(httpfake::Reply::Status(200, std::string(kMaxListingBytes + 1, ' ')));
  EXPECT_THAT(Probing().FindVersion(ctx_),
              tmtest::ErrorHasText("failed to list kelp root " + root + ": failed to read " + root +
                                   " response body: body exceeds"));

  // Loading a link: the document's own errors.
  area_.SetListing({"24.10.2"});
  // This unprobed link has fetched nothing yet, so the reply changes below take effect at each
  // Load.
  auto link = provider_.Cloud(server_.Url()).FindVersion(ctx_);
  ASSERT_OK(link);
  area_.SetInstallersReply("24.10.2", httpfake::Reply::Status(404));
  EXPECT_EQ((*link)->Load(ctx_).error().text(),
            "failed to download " + doc + ": status 404 (Not Found)");
  area_.SetInstallersReply("24.10.2", httpfake::Reply::Json(200, "{\"agents\": ["));
  EXPECT_THAT((*link)->Load(ctx_), tmtest::ErrorHasText("failed to parse " + doc + ": "));
  // A dropped connection is a transport error, and its document URL is quoted.
  area_.SetInstallersReply("24.10.2", httpfake::Reply::Dropped());
  EXPECT_THAT((*link)->Load(ctx_), tmtest::ErrorHasText("failed to download \"" + doc + "\": "));
  // A failed load caches nothing.
  area_.SetInstallers("24.10.2", DownloadArea::ApplianceDoc("https://x/KPXAppliance.zip", 0));
  // The earlier failures left nothing cached, so this Load fetches again and succeeds.
  EXPECT_OK((*link)->Load(ctx_));

  // Every release unusable: the count of versions tried.
  area_.SetListing({"24.10.2", "24.1.5", "24.1.5"});
  area_.SetInstallersReply("24.10.2", httpfake::Reply::Json(200, "not json"));
  EXPECT_EQ(
      Probing().FindVersion(ctx_).error().text(),
      "no KELP version found with an accessible \"KPXAppliance\" component (tried 2 versions)");
}

}  // namespace
}  // namespace download
