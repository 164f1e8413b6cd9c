/*
 * Drives the daemon's panel client (webcp::API) against the panel fake over a loopback server, so
 * each test checks both what the client decodes and what PanelResources stores. The fixture builds
 * two retry-free HTTP clients on one fake clock: one fetches sessions with the panel's user and
 * password, the other carries the auth middleware that uses those sessions on every API call.
 * Tests seed state through res(), call the API, then read the fake's state back. The last test
 * bypasses the client with a raw TCP connection to see the answer given without a session.
 */
#include "testing/clusterfake/panel_resources.h"

#include <gtest/gtest.h>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/links.h"
#include "connector/internal/webcp/token_getter.h"
#include "connector/internal/webcp/unexpected_status.h"
#include "pkg/clocking/fake_clock.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/raw_client.h"

namespace clusterfake {
namespace {

// The panel client of the daemon against the panel fake.
class PanelResourcesTest : public ::testing::Test {
 protected:
  // A URL that does not parse throws, since a constructor has no result to return the error in; no
  // client is built then.
  PanelResourcesTest() {
    auto url = urlx::Parse(panel_.Url());
    if (!url.ok()) throw std::logic_error(url.error().text());
    httpcx::ClientBuilder b(&clock_);
    // Sessions are fetched by a client without the auth middleware, so getting a token does not
    // itself need a token; the API client below wraps every request with those sessions.
    token::Getter sessions = webcp::NewTokenGetter(b.WithNoRepeat().Build(), *url, "panel-admin",
                                                   core::Secret("panel-password"), &clock_);
    api_ =
        webcp::NewAPI(*url, b.WithNoRepeat().WithAuthMiddleware(webcp::NewAuth(sessions)).Build());
  }

  PanelResources& res() { return panel_.resources(); }

  clocking::FakeClock clock_;
  httpfake::Server server_;
  // Declared after server_, and members are built in declaration order, so the panel registers its
  // routes on a server that already exists.
  Panel panel_{server_};
  core::Context ctx_ = core::Context::Background();
  webcp::API api_;
};

// The policy seeded with a fixed id is listed first and the posted one second, with the id the
// fake generated; its link is built from that id below /api/v2/storage_policies/.
TEST_F(PanelResourcesTest, StoragePoliciesAreListedAndCreatedOnce) {
  res().AddStoragePolicy({{"id", "sp-gold"}, {"name", "gold"}, {"tier", 2}});
  webcp::StoragePolicyArgs args;
  args.name = "silver";
  args.tier = 1;
  args.redundancy = {"replicas", 3, 0};
  args.qos.total_iops_sec = 500;
  args.failure_domain = "host";
  auto made = api_.StoragePolicies().Post(ctx_, args);
  ASSERT_OK(made);
  EXPECT_EQ(made->data.name, "silver");
  EXPECT_EQ(made->data.redundancy.m, 3);
  EXPECT_EQ(made->data.qos.total_iops_sec, 500);
  EXPECT_TRUE(made->data.available);

  auto list = api_.StoragePolicies().Get(ctx_);
  ASSERT_OK(list);
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].data.tier, 2);
  EXPECT_EQ(list->items[1].data.id, made->data.id);
  EXPECT_EQ(list->items[1].link.URL().path, "/api/v2/storage_policies/" + made->data.id);

  // A second POST with a taken name is refused 409 and one without a name 400; neither is stored,
  // so the fake still holds exactly two policies.
  EXPECT_THAT(api_.StoragePolicies().Post(ctx_, args), tmtest::ErrorHasText("409"));
  args.name.clear();
  EXPECT_THAT(api_.StoragePolicies().Post(ctx_, args), tmtest::ErrorHasText("400"));
  EXPECT_EQ(res().StoragePolicies().size(), 2u);
}

TEST_F(PanelResourcesTest, QuotasKeepWhatWasPosted) {
  const webcp::DomainQuotaLink domain = api_.Compute().DomainQuotas().Domain("d1");
  auto fresh = domain.Get(ctx_);
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->data.compute.cores.limit, -1);
  EXPECT_TRUE(fresh->data.storage.storage_policies.empty());

  // Unlimited quotas start every limit at -1; only cores and floating IPs are changed, and "gold"
  // is added to the storage policies.
  webcp::ResourceQuotas rq = webcp::NewResourceUnlimitedQuotas();
  rq.compute.cores.limit = 16;
  rq.network.floating_ip.limit = 4;
  webcp::QuotaArgs args = webcp::NewQuotaArgs(rq);
  (*args.storage.storage_policies)["gold"] = {100};
  ASSERT_OK(domain.Post(ctx_, args));
  auto got = domain.Get(ctx_);
  ASSERT_OK(got);
  EXPECT_EQ(got->data.compute.cores.limit, 16);
  EXPECT_EQ(got->data.compute.ram.limit, -1);
  EXPECT_EQ(got->data.network.floating_ips.limit, 4);
  EXPECT_EQ(got->data.storage.volumes_backups.limit, 0);
  EXPECT_EQ(got->data.storage.storage_policies.at("gold").limit, 100);
  // The fake's own record also holds limits the client's read does not check, such as
  // load_balancer and cluster.
  auto stored = res().DomainQuota("d1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->limits.at("load_balancer"), -1);
  EXPECT_EQ(stored->limits.at("cluster"), -1);

  webcp::QuotaShortArgs project;
  // A project POST carries only storage-policy limits and creates a record for p1 alone, so p2
  // stays absent.
  project.storage.storage_policies = std::map<std::string, webcp::QuotaLimit>{{"gold", {10}}};
  ASSERT_OK(api_.Compute().Quotas().Project("p1").Post(ctx_, project));
  auto p1 = res().ProjectQuota("p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->storage_policies.at("gold"), 10);
  EXPECT_FALSE(res().ProjectQuota("p2"));
}

TEST_F(PanelResourcesTest, ObjectStorageOfAProjectIsEnabledUsedAndRemoved) {
  const webcp::S3Link s3 = api_.Domains().Domain("d1").Project("p1").S3();
  // Before any POST the GET still succeeds: the 404 reaches the caller as an empty optional rather
  // than an error.
  auto none = s3.Get(ctx_);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  // The quota route needs the project's object storage, so it is 404 here; once the POST enables
  // storage, the same call sets 100 GB.
  EXPECT_THAT(s3.Quotas().Post(ctx_, "100"), tmtest::ErrorHasText("404"));

  auto made = s3.Post(ctx_);
  ASSERT_OK(made);
  ASSERT_TRUE(made->has_value());
  EXPECT_EQ((*made)->data.domain_id, "d1");
  EXPECT_TRUE((*made)->data.enabled);
  auto quota = s3.Quotas().Post(ctx_, "100");
  ASSERT_OK(quota);
  EXPECT_EQ(quota->data.size, 100);
  auto read = s3.Get(ctx_);
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->data.quota_capacity_gigabytes, 100);

  // The usage is stored as given and decoded by the client: one entry with SizeCurr 4096.
  res().SetS3Usage("p1", {{"count", 1}, {"data", {{{"SpaceStat", {{"SizeCurr", 4096}}}}}}});
  auto usage = s3.Usage().Get(ctx_);
  ASSERT_OK(usage);
  ASSERT_EQ(usage->data.data.size(), 1u);
  EXPECT_EQ(usage->data.data[0].space_stat.size_curr, 4096);

  // Deleting the quota resets it to 0 but keeps the record; deleting the storage removes it, so a
  // second DELETE is 404.
  ASSERT_OK(s3.Quotas().Delete(ctx_));
  EXPECT_EQ((*res().S3("p1"))["quota_capacity_gigabytes"], 0);
  ASSERT_OK(s3.Delete(ctx_));
  EXPECT_FALSE(res().S3("p1"));
  EXPECT_TRUE(httperr::IsNotFound(s3.Delete(ctx_)));

  // Without object storage on any cluster the project's cannot be enabled.
  res().SetClusters({{3, "c3", false}});
  auto refused = s3.Post(ctx_);
  ASSERT_OK(refused);
  EXPECT_FALSE(refused->has_value());
}

// Clusters come back in the order set, and each cluster's S3 status follows its flag; cluster 9 is
// unknown and answered 404.
TEST_F(PanelResourcesTest, ClustersComputeStatusAndTheDomainS3Service) {
  res().SetClusters({{7, "c7", true}, {8, "c8", false}});
  res().SetComputeStatus("warning");
  auto clusters = api_.Clusters().Get(ctx_);
  ASSERT_OK(clusters);
  ASSERT_EQ(clusters->items.size(), 2u);
  std::vector<bool> enabled;
  for (const auto& c : clusters->items) {
    auto status = c.link.S3Status().Get(ctx_);
    ASSERT_OK(status);
    enabled.push_back(status->enabled);
  }
  EXPECT_EQ(enabled, (std::vector<bool>{true, false}));
  EXPECT_THAT(api_.Clusters().Cluster(9).S3Status().Get(ctx_), tmtest::ErrorHasText("404"));

  auto compute = api_.Compute().Cluster().Get(ctx_);
  ASSERT_OK(compute);
  EXPECT_EQ(compute->data.status, "warning");

  // The domain's S3 service has no value until the PUT stores it.
  EXPECT_FALSE(res().S3Service("d1"));
  ASSERT_OK(api_.S3ServiceDomain("d1").Put(ctx_, true));
  EXPECT_EQ(res().S3Service("d1"), true);
}

TEST_F(PanelResourcesTest, IdentityProvidersAreReadAndPatched) {
  // The provider is seeded with client_id "old"; the update sends only the client id and secret.
  res().AddIDP("d1", {{"id", "i1"}, {"name", "corp"}, {"client_id", "old"}, {"enabled", true}});
  const webcp::IDPLink link = api_.Domains().Domain("d1").IDPs().IDP("i1");
  kpx_client::KPXIDPRequest args;
  args.params.client_id = "new";
  args.params.client_secret = core::Secret("s3cr3t");
  // The answer keeps the stored name, and the secret is kept in the fake's state even though GET
  // answers leave it out.
  auto put = link.Put(ctx_, args);
  ASSERT_OK(put);
  EXPECT_EQ(put->data.client_id, "new");
  EXPECT_EQ(put->data.name, "corp");
  EXPECT_EQ((*res().IDP("d1", "i1"))["client_secret"], "s3cr3t");
  auto got = link.Get(ctx_);
  ASSERT_OK(got);
  EXPECT_EQ(got->data.domain_id, "d1");
  EXPECT_TRUE(got->data.enabled);
  // Providers are kept per domain, so i1 is not found under d2.
  EXPECT_THAT(api_.Domains().Domain("d2").IDPs().IDP("i1").Get(ctx_), tmtest::ErrorHasText("404"));
}

// A raw request has no session, so the panel answers 401 before the resources see it.
TEST_F(PanelResourcesTest, SessionIsCheckedAndATestRouteWins) {
  auto c = httpfake::RawClient::ConnectTcp(server_.Port());
  ASSERT_OK(c);
  ASSERT_TRUE(c->SendRequest("GET", "/api/v2/storage_policies/"));
  auto anonymous = c->ReadResponse();
  ASSERT_OK(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  // A route registered by the test is served instead of the resources' own answer for the same
  // path.
  panel_.Route("GET", "/api/v2/compute/cluster/", [](server::Request&) {
    return Panel::Json(200, {{"status", "failed"}});
  });
  auto compute = api_.Compute().Cluster().Get(ctx_);
  ASSERT_OK(compute);
  EXPECT_EQ(compute->data.status, "failed");
  // The injected 503 answers one request only; the next GET reaches the resources again and
  // succeeds.
  panel_.Inject("GET", "/api/v2/storage_policies/", {httpfake::Reply::Status(503)});
  EXPECT_THAT(api_.StoragePolicies().Get(ctx_), tmtest::ErrorHasText("503"));
  EXPECT_OK(api_.StoragePolicies().Get(ctx_));
}

}  // namespace
}  // namespace clusterfake
