#include "connector/internal/openstack/sdi/block_storage_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "connector/internal/openstack/sdi/client.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/cinder.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using nlohmann::json;

class BlockStorageTest : public ::testing::Test {
 protected:
  // The connector's retries and microversion: refusals must still end after one attempt.
  BlockStorageService Cinder() {
    auto c = env.Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())}, &creds);
    EXPECT_OK(c);
    return c.ok() ? c->BlockStorageService("3.45", {}) : BlockStorageService();
  }
  std::vector<httpfake::Recorded> Sent(std::string_view method, const std::string& rest) const {
    return env.server.Requests(method, cinder.Path() + rest);
  }

  // Tokens too short-lived for the token-reset worker: the only timers on the fake clock are
  // the waits and back-offs under test.
  void SetUp() override { env.keystone.SetTokenLife(std::chrono::seconds(599)); }

  tmtest::SdiEnv env;
  clusterfake::Cinder cinder{env.keystone, "p-admin"};
  // Block storage is reached with a project's token: a domain scope's catalog has no endpoint.
  const Credentials creds = env.ProjectCredentials();
};

// A domain-scoped login finds no block-storage endpoint, as a deployment whose endpoints name
// the project gives none: the service client fails at once rather than reach another project.
TEST_F(BlockStorageTest, ADomainScopedTokenHasNoBlockStorageEndpoint) {
  auto c = env.Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())});
  ASSERT_OK(c);
  EXPECT_THAT(c->BlockStorageService("3.45", {}).Volumes().List(env.ctx, {}),
              tmtest::ErrorHasText("no public endpoint of service type \"volumev3\""));
  EXPECT_TRUE(Sent("GET", "/volumes/detail").empty());
}

TEST_F(BlockStorageTest, VolumesOfOneProjectOverEveryPage) {
  for (int i = 1; i <= 5; ++i) {
    cinder.AddVolume({{"name", "v" + std::to_string(i)},
                      {"size", i * 10},
                      {"os-vol-tenant-attr:tenant_id", "p1"}});
  }
  cinder.AddVolume({{"name", "elsewhere"}, {"os-vol-tenant-attr:tenant_id", "p2"}});
  cinder.AddVolume(
      {{"name", "detailed"},
       {"os-vol-tenant-attr:tenant_id", "p3"},
       {"bootable", "true"},
       {"metadata", {{"k", "v"}}},
       {"volume_image_metadata", {{"image_id", "i1"}, {"min_ram", "0"}}},
       {"attachments",
        {{{"id", "a1"}, {"attachment_id", "a1"}, {"server_id", "s1"}, {"device", "/dev/vdb"}}}}});
  cinder.SetPageSize(2);
  BlockStorageService bs = Cinder();

  auto got = bs.Volumes().List(env.ctx, {.all_tenants = true, .project_id = "p1"});
  ASSERT_OK(got);
  std::vector<std::string> names;
  int64_t total = 0;
  for (const Volume& v : *got) {
    names.push_back(v.name);
    total += v.size;
  }
  EXPECT_THAT(names, ::testing::ElementsAre("v1", "v2", "v3", "v4", "v5"));
  EXPECT_EQ(total, 150);
  // Three full pages were followed, the third of them empty.
  auto sent = Sent("GET", "/volumes/detail");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "all_tenants=true&project_id=p1");
  EXPECT_EQ(sent[0].headers.Get("OpenStack-API-Version"), "volume 3.45");

  auto one = bs.Volumes().List(env.ctx, {.all_tenants = true, .project_id = "p3"});
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  const Volume& d = (*one)[0];
  EXPECT_EQ(d.bootable, "true");
  EXPECT_EQ(d.metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(d.volume_image_metadata.at("image_id"), "i1");
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].server_id, "s1");
  EXPECT_EQ(d.attachments[0].device, "/dev/vdb");
  EXPECT_TRUE(d.created_at.has_value());
  // A volume carries the facade that listed it.
  ASSERT_OK(d.service.List(env.ctx, {}));

  auto none = bs.Volumes().List(env.ctx, {.all_tenants = true, .project_id = "nobody"});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(BlockStorageTest, ListFailingOnALaterPageIsListedAgainFromTheStart) {
  for (int i = 0; i < 3; ++i) cinder.AddVolume({{"name", "v" + std::to_string(i)}});
  cinder.SetPageSize(2);
  BlockStorageService bs = Cinder();
  // The first page answers, the second fails once: the retry starts from the first page.
  env.keystone.Inject(
      "GET", cinder.Path() + "/volumes/detail",
      {httpfake::Reply::Json(200, R"({"volumes":[{"id":"x","name":"v0"}],
                         "volumes_links":[{"rel":"next","href":"http://127.0.0.1:)" +
                                      std::to_string(env.server.Port()) + cinder.Path() +
                                      R"(/volumes/detail?marker=x"}]})"),
       httpfake::Reply::Status(503)});
  core::Result<std::vector<Volume>> got = core::New("not run");
  tmtest::AdvanceUntilDone(
      env.clock, [&] { got = bs.Volumes().List(env.ctx, {}); }, std::chrono::seconds(1));
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 3u);
  // Two requests of the failed try, then two pages: the items of the failed try are not kept.
  EXPECT_EQ(Sent("GET", "/volumes/detail").size(), 2u + 2u);
}

TEST_F(BlockStorageTest, VolumeTypesByVisibility) {
  cinder.AddVolumeType({{"name", "fast"}, {"extra_specs", {{"volume_backend_name", "ssd"}}}});
  cinder.AddVolumeType({{"name", "hidden"}, {"is_public", false}});
  cinder.AddVolumeType({{"name", "slow"}});
  cinder.SetPageSize(1);
  BlockStorageService bs = Cinder();

  struct Case {
    VolumeTypeListOpts opts;
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{.is_public = "none"}, "is_public=none", {"fast", "hidden", "slow"}},
      {{}, "", {"fast", "slow"}},
      {{.is_public = "false"}, "is_public=false", {"hidden"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(c.opts.ToVolumeTypeListQuery(), c.query.empty() ? "" : "?" + c.query);
    env.server.ClearRequests();
    auto got = bs.VolumeTypes().List(env.ctx, c.opts);
    ASSERT_OK(got);
    std::vector<std::string> names;
    for (const VolumeType& t : *got) names.push_back(t.name);
    EXPECT_EQ(names, c.names);
    auto sent = Sent("GET", "/types");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].query, c.query);
  }
  auto all = bs.VolumeTypes().List(env.ctx, {.is_public = "none"});
  ASSERT_OK(all);
  EXPECT_EQ((*all)[0].extra_specs.at("volume_backend_name"), "ssd");
  EXPECT_TRUE((*all)[0].is_public);
  EXPECT_FALSE((*all)[1].public_access);
}

TEST_F(BlockStorageTest, QuotaUpdateSendsGivenKeysAndPerTypeCounters) {
  cinder.AddVolumeType({{"name", "fast"}});
  cinder.AddVolumeType({{"name", "slow"}});
  BlockStorageService bs = Cinder();

  auto got = bs.QuotaSets().Update(
      env.ctx, "p1",
      {.volumes = 0, .gigabytes = 500, .extra = {{"gigabytes_fast", 200}, {"volumes_fast", 4}}});
  ASSERT_OK(got);
  auto sent = Sent("PUT", "/os-quota-sets/p1");
  ASSERT_EQ(sent.size(), 1u);
  // Exactly the keys given, 0 included; nothing else.
  EXPECT_EQ(json::parse(sent[0].body),
            json::parse(R"({"quota_set":{"volumes":0,"gigabytes":500,"gigabytes_fast":200,
                                         "volumes_fast":4}})"));
  EXPECT_EQ(sent[0].headers.Get("OpenStack-API-Version"), "volume 3.45");
  EXPECT_EQ(got->volumes, 0);
  EXPECT_EQ(got->gigabytes, 500);
  EXPECT_EQ(got->snapshots, 10);
  EXPECT_EQ(got->extra.at("gigabytes_fast"), 200);
  EXPECT_EQ(got->extra.at("volumes_fast"), 4);
  EXPECT_EQ(got->extra.at("gigabytes_slow"), -1);
  EXPECT_EQ(cinder.Quota("p1")["gigabytes_fast"], 200);
  EXPECT_EQ(cinder.Quota("p2")["gigabytes_fast"], -1);

  // A counter of a type that does not exist, or a key that is no counter (the service knows
  // no "force"), is refused once, not retried.
  auto bad = bs.QuotaSets().Update(env.ctx, "p1", {.extra = {{"gigabytes_gold", 1}}});
  EXPECT_EQ(httperr::StatusOf(Cause(bad.error())), 400);
  EXPECT_EQ(Sent("PUT", "/os-quota-sets/p1").size(), 2u);
  bad = bs.QuotaSets().Update(env.ctx, "p1", {.volumes = 3, .extra = {{"force", 1}}});
  EXPECT_THAT(bad, tmtest::ErrorHasText("Bad key(s) in quota set: force"));
  EXPECT_EQ(Sent("PUT", "/os-quota-sets/p1").size(), 3u);
  EXPECT_EQ(cinder.Quota("p1")["gigabytes_fast"], 200);
  EXPECT_EQ(cinder.Quota("p1")["volumes"], 0);
}

// The service serves the microversion asked for and names it on the answer; one it does not
// have is refused with 406, once.
TEST_F(BlockStorageTest, MicroversionBeyondTheServiceIsRefused) {
  auto c = env.Login({WithRetryOptions(tmtest::SdiEnv::ConnectorRetries())}, &creds);
  ASSERT_OK(c);
  EXPECT_OK(c->BlockStorageService("", {}).Volumes().List(env.ctx, {}));
  EXPECT_EQ(Sent("GET", "/volumes/detail").back().headers.Get("OpenStack-API-Version"), "");
  auto refused = c->BlockStorageService("3.99", {}).Volumes().List(env.ctx, {});
  EXPECT_EQ(httperr::StatusOf(Cause(refused.error())), 406);
  EXPECT_THAT(refused, tmtest::ErrorHasText("maximum is 3.70"));
  EXPECT_EQ(Sent("GET", "/volumes/detail").size(), 2u);
}

TEST_F(BlockStorageTest, ProjectIdIsOnePathSegment) {
  BlockStorageService bs = Cinder();
  auto got = bs.QuotaSets().Update(env.ctx, "a/b?c", {.volumes = 1});
  // The service sees one project id, not a longer path with a query.
  ASSERT_OK(got);
  EXPECT_EQ(cinder.Quota("a/b?c")["volumes"], 1);
  auto all = env.server.Requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().target, cinder.Path() + "/os-quota-sets/a%2Fb%3Fc");
  const size_t before = env.server.Requests().size();
  for (const char* id : {"", ".", ".."}) {
    EXPECT_THAT(bs.QuotaSets().Update(env.ctx, id, {.volumes = 1}),
                tmtest::ErrorHasText("invalid path segment \"" + std::string(id) + "\""))
        << id;
  }
  EXPECT_EQ(env.server.Requests().size(), before);
}

TEST_F(BlockStorageTest, RequestsAreCountedUnderTheirOperationNames) {
  auto counted = NewMetrics("");
  auto c = env.LoginCounted(counted, &creds);
  ASSERT_OK(c);
  const BlockStorageService n = c->BlockStorageService("3.45", {});
  // Each request is counted whatever its answer: the outcomes are not looked at.
  (void)n.Volumes().List(env.ctx, {});
  (void)n.VolumeTypes().List(env.ctx, {});
  (void)n.QuotaSets().Update(env.ctx, "p1", {});
  (void)n.Volumes().Delete(env.ctx, "v1");
  (void)n.Snapshots().List(env.ctx, {});
  (void)n.Snapshots().Get(env.ctx, "s1");
  (void)n.Snapshots().Delete(env.ctx, "s1");
  EXPECT_EQ(tmtest::SdiEnv::Counted(*counted),
            (std::set<std::string>{"POST auth.tokens.create", "GET volumes.list",
                                   "GET volume-types.list", "PUT storage.quota-sets.update",
                                   "DELETE volumes.delete", "GET snapshots.list",
                                   "GET snapshots.get", "DELETE snapshots.delete"}));
}

// A volume goes only without snapshots and attachments: its snapshots first, each waited for
// until the service has removed it.
TEST_F(BlockStorageTest, VolumeDeletionWaitsForItsSnapshotsToGo) {
  const std::string vol = cinder.AddVolume({{"os-vol-tenant-attr:tenant_id", "p1"}});
  const std::string snap = cinder.AddSnapshot({{"volume_id", vol}, {"name", "daily"}});
  const std::string attached = cinder.AddVolume(
      {{"os-vol-tenant-attr:tenant_id", "p1"},
       {"status", "in-use"},
       {"attachments", {{{"id", "a1"}, {"server_id", "s1"}, {"volume_id", "x"}}}}});
  const std::string other = cinder.AddVolume({{"os-vol-tenant-attr:tenant_id", "p2"}});
  cinder.AddSnapshot({{"volume_id", other}});
  BlockStorageService bs = Cinder();

  auto refused = bs.Volumes().Delete(env.ctx, vol);
  EXPECT_EQ(httperr::StatusOf(Cause(refused)), 400);
  EXPECT_THAT(refused, tmtest::ErrorHasText("Volume still has 1 dependent snapshots."));
  refused = bs.Volumes().Delete(env.ctx, attached);
  EXPECT_EQ(httperr::StatusOf(Cause(refused)), 400);
  EXPECT_THAT(refused, tmtest::ErrorHasText("must not be migrating, attached"));

  auto snaps = bs.Snapshots().List(env.ctx, {.all_tenants = true, .project_id = "p1"});
  ASSERT_OK(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].id, snap);
  EXPECT_EQ((*snaps)[0].volume_id, vol);
  EXPECT_EQ((*snaps)[0].project_id, "p1");
  EXPECT_EQ((*snaps)[0].name, "daily");
  EXPECT_EQ(Sent("GET", "/snapshots/detail").back().query, "all_tenants=true&project_id=p1");

  ASSERT_OK(bs.Snapshots().Delete(env.ctx, snap));
  // The service shows it deleting for a while, then not at all.
  env.keystone.Inject(
      "GET", cinder.Path() + "/snapshots/" + snap,
      {httpfake::Reply::Json(200, R"({"snapshot":{"id":")" + snap + R"(","status":"deleting"}})")});
  core::Error waited = core::New("not run");
  tmtest::AdvanceUntilDone(
      env.clock, [&] { waited = bs.Snapshots().WaitGone(env.ctx, snap); }, std::chrono::seconds(1));
  ASSERT_OK(waited);
  EXPECT_EQ(Sent("GET", "/snapshots/" + snap).size(), 2u);
  ASSERT_OK(bs.Volumes().Delete(env.ctx, vol));
  EXPECT_EQ(httperr::StatusOf(Cause(bs.Volumes().Delete(env.ctx, vol))), 404);
  EXPECT_EQ(httperr::StatusOf(Cause(bs.Snapshots().Delete(env.ctx, snap))), 404);
}

TEST_F(BlockStorageTest, SnapshotWhoseDeletionFailedEndsTheWait) {
  const std::string vol = cinder.AddVolume({});
  const std::string snap = cinder.AddSnapshot({{"volume_id", vol}, {"status", "error_deleting"}});
  BlockStorageService bs = Cinder();
  EXPECT_THAT(bs.Snapshots().WaitGone(env.ctx, snap),
              tmtest::ErrorHasText("could not be deleted: status error_deleting"));
}

}  // namespace
}  // namespace sdi
