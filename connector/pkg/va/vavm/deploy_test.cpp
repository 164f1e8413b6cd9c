/*
 * Tests Deploy and withErrorCode against a fake cluster hub. Each test builds an Env, whose
 * constructor registers one flavor and two networks in the fake compute and network services, and
 * takes a fully set DeployConfig from Config. It then inspects the single create request the fake
 * recorded, the resources the fake holds afterwards and the captured log. The cases check the
 * shape of the create body, that a missing flavor or network is refused before any request, and
 * that a server ending in ERROR is cleaned up while its progress ends at 100. They also check
 * which failure texts gain an error code.
 */
#include "connector/pkg/va/vavm/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/encryption/base64.h"
#include "pkg/model/errorm/interface.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"

namespace vavm {
namespace {

using clusterfake::Diff;
using clusterfake::Inventory;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Three distinct values, each searched for in the captured log to show that none of them is ever
// written there.
constexpr char kToken[] = "reg-token-7f3a9c";
constexpr char kRootPassword[] = "root-Pw-55e1";
constexpr char kUserPassword[] = "va-user-Pw-0d2b";

// Every test or case builds its own Env, so the requests and resources recorded in one case never
// show in another.
struct Env {
  clusterfake::HubEnv env;
  std::string flavor;
  std::string net_a, net_b;

  Env() {
    flavor = "f-va";
    // The flavor has 2 vCPUs and 4096 MB RAM, exactly kMinVCPUs and kMinRAMMB from resolve.h. The
    // two network ids are the ones the fake hands back.
    env.cluster.nova().AddFlavor({{"id", flavor}, {"name", "va"}, {"vcpus", 2}, {"ram", 4096}});
    net_a = env.cluster.neutron().Add("networks", {{"name", "a"}});
    net_b = env.cluster.neutron().Add("networks", {{"name", "b"}});
  }

  // A config with every field set; tests clear or replace single fields to reach one case.
  DeployConfig Config() const {
    DeployConfig c;
    c.Name = "zv-va-0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b";
    c.ImageID = "img-va-1";
    c.FlavorID = flavor;
    c.NetworkIDs = {net_a, net_b};
    c.VolumeType = "fast";
    c.Appliance.RootPassword = core::Secret(kRootPassword);
    c.Appliance.KPX = {"https://kpx.example:5000",
                       "zv-domain",
                       "va-user",
                       core::Secret(kUserPassword),
                       {"zv-domain", "tenant-project"}};
    c.Appliance.Registration = {core::Secret(kToken), "https://dc.example"};
    return c;
  }

  json CreateBody() {
    auto reqs = env.cluster.nova().CreateRequests();
    // Null json unless exactly one create request was recorded, so a test that expects no request
    // can check is_null().
    if (reqs.size() != 1) return json();
    return reqs[0];
  }
};

TEST(Deploy, BootsOneServerFromANewVolumeWithItsFirstBootDataOnAConfigDrive) {
  struct Case {
    const char* name;
    std::string volume_type;
    std::string root_password;
  };
  for (const Case& tc :
       {Case{"with volume type and password", "fast", kRootPassword}, Case{"defaults", "", ""}}) {
    SCOPED_TRACE(tc.name);
    Env e;
    DeployConfig cfg = e.Config();
    cfg.VolumeType = tc.volume_type;
    cfg.Appliance.RootPassword = core::Secret(tc.root_password);
    std::vector<std::string> created;
    cfg.OnCreated = [&](const std::string& id) { created.push_back(id); };

    auto id = Deploy(e.env.ctx, *e.env.hub, cfg);
    ASSERT_OK(id);
    // OnCreated must be called exactly once, with the same id Deploy returns.
    EXPECT_EQ(created, std::vector<std::string>{*id}) << "the id is told before the wait";

    json body = e.CreateBody();
    EXPECT_EQ(body["name"], cfg.Name);
    EXPECT_EQ(body["imageRef"], "img-va-1");
    EXPECT_EQ(body["flavorRef"], e.flavor);
    EXPECT_EQ(body["networks"],
              json::parse(R"([{"uuid":")" + e.net_a + R"("},{"uuid":")" + e.net_b + R"("}])"));
    EXPECT_EQ(body["config_drive"], true);
    // The expected boot device is a volume of size 24 made from the image, deleted with the
    // server. The same 24 is checked on the volume the fake made below.
    json device = {
        {"source_type", "image"},        {"uuid", "img-va-1"},           {"boot_index", 0},
        {"delete_on_termination", true}, {"destination_type", "volume"}, {"volume_size", 24},
        {"device_type", "disk"}};
    if (!tc.volume_type.empty()) device["volume_type"] = tc.volume_type;
    EXPECT_EQ(body["block_device_mapping_v2"], json::array({device}));
    // Optional server fields that Deploy must leave out of the body entirely.
    for (const char* absent :
         {"metadata", "security_groups", "availability_zone", "key_name", "tags"}) {
      EXPECT_FALSE(body.contains(absent)) << absent;
    }
    EXPECT_EQ(body.contains("adminPass"), !tc.root_password.empty());
    if (!tc.root_password.empty()) {
      EXPECT_EQ(body["adminPass"], kRootPassword);
    }

    // user_data is base64 of a cloud-config document that begins with "#cloud-config\n" and names
    // the server.
    auto user_data = encryption::DecodeBase64(body["user_data"].get<std::string>());
    ASSERT_OK(user_data);
    EXPECT_EQ(user_data->rfind("#cloud-config\n", 0), 0u);
    EXPECT_THAT(*user_data, HasSubstr(cfg.Name));
    // The root user and password lines appear exactly when a root password is set.
    EXPECT_EQ(tc.root_password.empty(), user_data->find("\nuser: \"root\"") == std::string::npos &&
                                            user_data->find("\npassword: ") == std::string::npos)
        << *user_data;

    // What the service made: the server with a config drive, and its boot volume.
    json server = e.env.cluster.nova().ServerObject(*id);
    // The fake reports the config drive as the string "True" and the volume's bootable flag as
    // "true", not as booleans.
    EXPECT_EQ(server["config_drive"], "True");
    Inventory inv = e.env.Snapshot();
    ASSERT_EQ(inv.Count("cinder/volumes"), 1u);
    json volume = inv.items["cinder/volumes"].begin()->second;
    EXPECT_EQ(volume["size"], 24);
    EXPECT_EQ(volume["bootable"], "true");

    // Neither the registration token nor a password reaches the log.
    const std::string log = e.env.logs.Text();
    for (const char* secret : {kToken, kRootPassword, kUserPassword}) {
      EXPECT_THAT(log, Not(HasSubstr(secret)));
    }
    // A 40-character prefix of the encoded user data is enough to catch a log line that carries
    // the encoded first-boot data, which holds the root password.
    EXPECT_THAT(log, Not(HasSubstr(body["user_data"].get<std::string>().substr(0, 40))));
  }
}

TEST(Deploy, RefusesAMissingFlavorOrNetworkBeforeAnyRequest) {
  Env e;
  DeployConfig no_flavor = e.Config();
  no_flavor.FlavorID.clear();
  DeployConfig no_network = e.Config();
  no_network.NetworkIDs.clear();
  EXPECT_THAT(Deploy(e.env.ctx, *e.env.hub, no_flavor).error(),
              tmtest::ErrorHasText("flavor ID must be set"));
  EXPECT_THAT(Deploy(e.env.ctx, *e.env.hub, no_network).error(),
              tmtest::ErrorHasText("at least one network ID must be set"));
  // No create request was recorded, so both configs were refused before the compute service was
  // called.
  EXPECT_TRUE(e.CreateBody().is_null());
}

TEST(Deploy, AServerThatFailsToComeUpIsDeletedWithItsVolume) {
  for (bool delete_fails : {false, true}) {
    SCOPED_TRACE(delete_fails ? "the deletion fails too" : "the deletion succeeds");
    Env e;
    const Inventory before = e.env.Snapshot();
    e.env.cluster.nova().SetCreateScript(
        {{"BUILD"}, {"ERROR", "", clusterfake::Nova::Fault{500, "No valid host was found.", ""}}});
    if (delete_fails) {
      // The fake numbers its servers: the first one made is this.
      e.env.cluster.nova().FailOnce(
          "DELETE",
          std::string(clusterfake::Nova::kPath) + "/servers/6a3e1b7c-0000-4000-8000-000000000001",
          "", 500);
    }
    // reports and last are written inside the stream callback and read by the test afterwards, so
    // both are guarded by mu. The loop ends when Pop fails.
    std::vector<float> reports;
    std::mutex mu;
    DeployConfig cfg = e.Config();
    core::Error last;
    cfg.ProgressTarget = progress::MakeSinkFunc([&] {
      return progress::Stream::Start([&](progress::ReportQueue& q) {
        for (auto r = q.Pop(core::Context::Background()); r.ok();
             r = q.Pop(core::Context::Background())) {
          std::lock_guard l(mu);
          reports.push_back((*r)->Percentage());
          last = (*r)->Error();
        }
      });
    });

    auto id = Deploy(e.env.ctx, *e.env.hub, cfg);
    EXPECT_THAT(id.error(), tmtest::ErrorHasText("failed to create virtual appliance vm"));
    EXPECT_THAT(id.error(), tmtest::ErrorHasText("No valid host was found."));
    {
      std::lock_guard l(mu);
      ASSERT_FALSE(reports.empty());
      // Even a failed creation must send a last report of 100 that carries the error.
      EXPECT_EQ(reports.back(), 100.0f) << "a failed creation ends its activity";
      EXPECT_TRUE(last);
    }
    if (delete_fails) {
      // A failed cleanup is only logged; the returned error stays the creation failure checked
      // above.
      EXPECT_TRUE(e.env.logs.Find("failed to clean up VM after creation failure").has_value());
    } else {
      // The compute service takes the boot volume with the server.
      EXPECT_THAT(Diff(before, e.env.Snapshot()), IsEmpty());
    }
  }
}

// Empty when the error chain holds no errorm::Interface. That is how both the no-code case and a
// null error are compared.
std::string CodeOf(const core::Error& err) {
  const auto* d = core::As<errorm::Interface>(err);
  return d ? d->Kind().code : "";
}

TEST(WithErrorCode, NamesTheQuotaOrCatalogFailure) {
  struct Case {
    const char* text;
    const char* code;
  };
  for (const Case& tc : {
           // Every text is wrapped under the same outer message, so the code must come from the
           // cause's text; "something else" gets no code.
           Case{"Quota DomainVolumeSizeExceedsAvailableQuota: 24", "DomainVolumeSizeQuotaExceeded"},
           Case{"VolumeSizeExceedsAvailableQuota: Requested volume", "VolumeSizeQuotaExceeded"},
           Case{"Quota exceeded for resources: ram", "RamQuotaExceeded"},
           Case{"No suitable endpoint could be found", "SuitableEndpointNotFound"},
           Case{"something else", ""},
       }) {
    SCOPED_TRACE(tc.text);
    const core::Error cause = core::New(tc.text);
    core::Error err = withErrorCode(core::Wrap(cause, "failed to create virtual appliance vm"));
    EXPECT_EQ(CodeOf(err), tc.code);
    // The added code must not hide the original cause from core::Is.
    EXPECT_TRUE(core::Is(err, cause));
  }
  // A null error must come back null, not as an error with a code.
  EXPECT_OK(withErrorCode(core::Error()));
}

}  // namespace
}  // namespace vavm
