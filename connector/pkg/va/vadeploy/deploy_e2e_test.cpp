// A whole deployment run against the fakes: the build found in the datacenter's download area,
// its disk image streamed from the archive into the image service, the VM booted from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "connector/pkg/va/vadeploy/deploy.h"
#include "testing/appliancefake/download_area.h"
#include "testing/appliancefake/synthetic_zip.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"

namespace vadeploy {
namespace {

using nlohmann::json;

// The kinds asked for, and the reports each activity's receiver got.
struct Activities {
  // Guards asked and reports; the test takes it before reading either.
  std::mutex mu;
  std::vector<ActivityKind> asked;
  std::map<ActivityKind, std::vector<float>> reports;

  // Records each kind asked for and returns a sink whose stream pops reports until Pop fails,
  // storing each percentage under that kind.
  NewActivityFunc Func() {
    return [this](ActivityKind k) {
      {
        std::lock_guard l(mu);
        asked.push_back(k);
      }
      return progress::MakeSinkFunc([this, k] {
        return progress::Stream::Start([this, k](progress::ReportQueue& q) {
          for (auto r = q.Pop(core::Context::Background()); r.ok();
               r = q.Pop(core::Context::Background())) {
            std::lock_guard l(mu);
            reports[k].push_back((*r)->Percentage());
          }
        });
      });
    };
  }
};

// Two runs that differ only in their name. The first uploads the 1 MiB disk image and reports up
// to 100 %. The second finds the image cached and gets no upload report. Both VMs boot from one
// image named after the version.
TEST(DeployRun, UploadsTheBuildOnceAndBootsEachVMFromIt) {
  clusterfake::HubEnv env;
  env.cluster.nova().AddFlavor({{"id", "f-va"}, {"name", "va"}, {"vcpus", 2}, {"ram", 4096}});
  httpfake::Server server;
  appliancefake::DownloadArea area(server);
  area.SetListing({"24.10.2"});
  // The archive holds a small text file and the 1 MiB disk; the stored image must have the disk's
  // size, not the archive's.
  auto zip = std::make_shared<const appliancefake::SyntheticZip>(
      std::vector<appliancefake::ZipItem>{appliancefake::ZipItem::Bytes("README.txt", "hello"),
                                          appliancefake::ZipItem::Pattern("disk.qcow2", 1 << 20)});
  const std::string url = area.AddArchive("/files/24.10.2/KPXAppliance.zip", zip);
  area.SetInstallers(
      "24.10.2", appliancefake::DownloadArea::ApplianceDoc(url, static_cast<int64_t>(zip->Size())));

  Config cfg;
  cfg.Hub = env.hub;
  cfg.DatacenterURL = server.Url();
  cfg.AllDatacenterURLs = {server.Url()};
  cfg.InsecureHTTP = true;  // the fakes serve plain http
  cfg.FlavorID = "f-va";
  cfg.NetworkIDs = {"n-1"};
  cfg.Appliance.KPX = {"https://kpx.example:5000",
                       "Default",
                       "va-user",
                       core::Secret("va-pw"),
                       {"Default", "tenant-project"}};
  cfg.Appliance.Registration.Token = core::Secret("reg-token");
  cfg.Appliance.Registration.Host = "https://dc.example";

  std::vector<std::string> images;
  for (const char* name : {"zv-va-first", "zv-va-second"}) {
    SCOPED_TRACE(name);
    Activities act;
    cfg.Name = name;
    // Each run gets a fresh Activities, so the checks see only that run's requests and reports.
    cfg.NewActivity = act.Func();
    auto res = Deploy(env.ctx, cfg);
    ASSERT_OK(res);
    EXPECT_EQ(res->ImageVersion.String(), "24.10.2");
    images.push_back(res->ImageID);

    json body = env.cluster.nova().CreateRequests().back();
    EXPECT_EQ(body["name"], name);
    // The create request names the cached image both as imageRef and as the boot volume's source.
    EXPECT_EQ(body["imageRef"], res->ImageID);
    EXPECT_EQ(body["block_device_mapping_v2"][0]["uuid"], res->ImageID);

    std::lock_guard l(act.mu);
    EXPECT_EQ(act.asked,
              (std::vector<ActivityKind>{ActivityKind::ImageUpload, ActivityKind::VMCreation}));
    if (images.size() == 2) {
      // The image was there: its activity ends at once, without a report.
      EXPECT_TRUE(act.reports[ActivityKind::ImageUpload].empty());
    } else {
      ASSERT_FALSE(act.reports[ActivityKind::ImageUpload].empty());
      EXPECT_EQ(act.reports[ActivityKind::ImageUpload].back(), 100.0f);
    }
  }
  EXPECT_EQ(images[0], images[1]);
  const clusterfake::Inventory inv = env.Snapshot();
  // Only one image remains after both runs and their cleanups.
  EXPECT_EQ(inv.Count("glance/images"), 1u) << ::testing::PrintToString(inv);
  auto cached = inv.Where("glance/images", "name", "zarn-velt-va-24.10.2-cache");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0]["size"], 1 << 20);
  EXPECT_EQ(inv.Count("nova/servers"), 2u);
}

}  // namespace
}  // namespace vadeploy
