// The cache against the image service fake over HTTP: large entries are streamed from range
// requests into an upload that the service hashes as it arrives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/client.h"
#include "connector/pkg/va/vaimg/cache.h"
#include "pkg/http/httpc/transport.h"
#include "testing/appliancefake/download_area.h"
#include "testing/appliancefake/synthetic_zip.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/glance.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/progress_log.h"

namespace vaimg {
namespace {

using appliancefake::SyntheticZip;
using appliancefake::ZipItem;

class StreamingUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tokens too short-lived for the token-reset worker: the timers on the fake clock are the
    // back-offs of the upload (sleeps of its worker) and its time-out.
    env_.keystone.SetTokenLife(std::chrono::seconds(599));
    glance_.StreamUploads();
    auto c = env_.Login({sdi::WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
    ASSERT_OK(c);
    images_ = c->ImageService("", {}).Images();
  }

  Cache Make() {
    return NewCache(GlanceImagesOf(images_), "KPXAppliance",
                    {WithHTTPClient(httpc::ClientBuilder(clocking::Real()).Build()),
                     WithClock(&env_.clock), WithInsecureHTTP(true), WithProject("p-va")});
  }

  // The progress must rise and reach the end: every report above the one before.
  static void ExpectRising(const std::vector<float>& pcts) {
    ASSERT_GE(pcts.size(), 90u);
    for (size_t k = 1; k < pcts.size(); ++k) EXPECT_GT(pcts[k], pcts[k - 1]) << k;
    EXPECT_GE(pcts.back(), 99.0f);
  }

  tmtest::SdiEnv env_;
  clusterfake::Glance glance_{env_.keystone};
  sdi::ImageServiceImages images_;
  httpfake::Server download_;
  appliancefake::DownloadArea area_{download_};
};

TEST_F(StreamingUploadTest, A256MiBEntryArrivesWithItsOwnChecksum) {
  auto zip = std::make_shared<const SyntheticZip>(
      std::vector<ZipItem>{ZipItem::Bytes("README", "read me", true),
                           ZipItem::Pattern("KPXAppliance.qcow2", uint64_t{256} << 20)});
  auto served = std::make_shared<appliancefake::ArchiveControl>();
  const std::string url = area_.AddArchive("/24.10.2/KPXAppliance.zip", zip, served);
  tmtest::ProgressLog log;
  auto lease =
      Make().AcquireImage(env_.ctx, url, ImageVersion("24.10.2"), [&] { return log.Sinker(); });
  ASSERT_OK(lease);

  auto image = glance_.Get(lease->image_id());
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ((*image)["status"], "active");
  EXPECT_EQ((*image)["size"], uint64_t{256} << 20);
  EXPECT_EQ((*image)["checksum"], zip->EntryDigest("KPXAppliance.qcow2", "MD5"));
  EXPECT_EQ((*image)["os_hash_value"], zip->EntryDigest("KPXAppliance.qcow2", "SHA512"));
  ASSERT_EQ(glance_.Uploads().size(), 1u);
  EXPECT_FALSE(glance_.Uploads()[0].chunked);  // the entry's size is announced
  // Streamed in a few growing windows, not fetched whole.
  EXPECT_LE(served->requests.load(), 12u);
  EXPECT_LT(served->bytes.load(), zip->Size() + (2u << 20));
  ASSERT_TRUE(tmtest::Eventually([&] { return log.Closed(); }, std::chrono::seconds(5)));
  ExpectRising(log.Pcts());
}

TEST_F(StreamingUploadTest, AnUploadResetMidwayStartsAgainWithoutGoingBack) {
  auto zip = std::make_shared<const SyntheticZip>(
      std::vector<ZipItem>{ZipItem::Pattern("KPXAppliance.qcow2", uint64_t{48} << 20)});
  auto served = std::make_shared<appliancefake::ArchiveControl>();
  served->reset_after = 10 << 20;  // the 16 MiB window breaks off after 10 MiB
  served->resets = 1;
  const std::string url = area_.AddArchive("/24.10.2/KPXAppliance.zip", zip, served);
  tmtest::ProgressLog log;
  core::Result<Lease> lease = core::New("not run");
  // Time moves only while the upload's worker sleeps through a back-off, never while data
  // flows, so the upload's time-out, which waits all along, is never hurried.
  tmtest::AdvanceWhileAnyAsleep(env_.clock, [&] {
    lease =
        Make().AcquireImage(env_.ctx, url, ImageVersion("24.10.2"), [&] { return log.Sinker(); });
  });
  ASSERT_OK(lease);

  auto uploads = glance_.Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].status, 0);  // broken off
  EXPECT_LT(uploads[0].bytes, uint64_t{48} << 20);
  EXPECT_EQ(uploads[1].status, 204);
  EXPECT_EQ(uploads[1].bytes, uint64_t{48} << 20);
  EXPECT_EQ((*glance_.Get(lease->image_id()))["checksum"],
            zip->EntryDigest("KPXAppliance.qcow2", "MD5"));
  EXPECT_EQ(glance_.Count(), 1u);
  ASSERT_TRUE(tmtest::Eventually([&] { return log.Closed(); }, std::chrono::seconds(5)));
  ExpectRising(log.Pcts());
}

TEST_F(StreamingUploadTest, AnHttpsArchiveNeedsNoTestSwitch) {
  httpfake::Server tls_server(appliancefake::HttpsOptions());
  appliancefake::DownloadArea tls_area(tls_server);
  auto zip = std::make_shared<const SyntheticZip>(
      std::vector<ZipItem>{ZipItem::Pattern("KPXAppliance.qcow2", 3 << 20)});
  const std::string url = tls_area.AddArchive("/24.10.2/KPXAppliance.zip", zip);
  ASSERT_EQ(url.rfind("https://", 0), 0u);
  httpc::TlsConfig tls;
  tls.extra_ca_pem = tls_server.CaPem();
  Cache cache =
      NewCache(GlanceImagesOf(images_), "KPXAppliance",
               {WithHTTPClient(httpc::ClientBuilder(clocking::Real()).WithTLSConfig(tls).Build()),
                WithClock(&env_.clock)});
  auto lease = cache.AcquireImage(env_.ctx, url, ImageVersion("24.10.2"),
                                  [] { return progress::Discarder(); });
  ASSERT_OK(lease);
  EXPECT_EQ((*glance_.Get(lease->image_id()))["checksum"],
            zip->EntryDigest("KPXAppliance.qcow2", "MD5"));
}

TEST_F(StreamingUploadTest, ARunThatReusesTheImageUploadsNothing) {
  auto zip = std::make_shared<const SyntheticZip>(
      std::vector<ZipItem>{ZipItem::Pattern("KPXAppliance.qcow2", 100000)});
  const std::string url = area_.AddArchive("/24.10.2/KPXAppliance.zip", zip);
  auto first = Make().AcquireImage(env_.ctx, url, ImageVersion("24.10.2"),
                                   [] { return progress::Discarder(); });
  ASSERT_OK(first);
  int calls = 0;
  auto second = Make().AcquireImage(env_.ctx, url, ImageVersion("24.10.2"), [&] {
    ++calls;
    return progress::Discarder();
  });
  ASSERT_OK(second);
  EXPECT_EQ(second->image_id(), first->image_id());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(glance_.Uploads().size(), 1u);
}

}  // namespace
}  // namespace vaimg
