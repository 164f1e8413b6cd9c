/*
 * Tests the compute facade against a fake compute service (clusterfake::Nova) that sits behind a
 * fake identity service and a fake clock. The fixture logs in with the connector's retry options
 * and its own operation-metrics registry. Each test then reads back what the fake server recorded
 * and what the counters hold: request bodies, headers, how many times a request went out, and how
 * waits ended. Calls that may wait or back off run under Run, which moves the clock so they finish
 * without real delays. The fixture-free tests at the end call the wait predicates, the record
 * helpers and the query and body builders directly.
 */
#include "connector/internal/openstack/sdi/compute_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <nlohmann/json.hpp>
#include <set>

#include "connector/internal/httpcx/client_builder.h"
#include "connector/internal/openstack/sdi/compute_block_devices.h"
#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/encryption/base64.h"
#include "testing/clock_driver.h"
#include "testing/clusterfake/nova.h"
#include "testing/clusterfake/sdi_env.h"
#include "testing/error_matchers.h"

namespace sdi {
namespace {

using clusterfake::Nova;
using nlohmann::json;
using std::chrono::seconds;

// Path of the servers collection under the fake service's base path. Tests append an id to it to
// count the requests made for one server.
const std::string kServers = std::string(Nova::kPath) + "/servers";

// Members are built in declaration order, so env exists before nova registers itself with env's
// identity service and clock. compute is only usable after SetUp has logged in.
class ComputeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shorter than the least life the client renews before it runs out: no token-reset timer
    // waits on the clock, so the clock driver moves time only for the waits and back-offs.
    env.keystone.SetTokenLife(seconds(599));
    // The connector's retry options make failures here retry and back off as they do in the
    // connector. The metrics option sends every operation counter into `metrics`, which Operations
    // reads.
    auto c = env.Login(
        {WithRetryOptions(tmtest::SdiEnv::ConnectorRetries()), WithOperationMetrics(metrics)});
    // A failed login is a fatal failure in SetUp, so gtest skips the test body instead of running
    // it with an unset `compute`.
    ASSERT_OK(c);
    // Every request of this facade carries microversion 2.70. The create test checks both headers,
    // and the fake refuses another version with 406.
    compute = c->ComputeService("2.70", {});
  }

  // Runs `call`, moving the fake clock by one second whenever the call waits on it.
  void Run(const std::function<void()>& call) {
    tmtest::AdvanceUntilDone(env.clock, call, seconds(1));
  }

  // openstack_operations_total{operation, result}.
  double Operations(const std::string& operation, const std::string& result) const {
    // Scans every collected family for the one counter series whose labels match. It returns 0
    // when that series does not exist yet, so "no operation counted" and "counted zero times" read
    // the same.
    for (const prometheus::MetricFamily& f : metrics->Collect()) {
      if (f.name != "openstack_operations_total") continue;
      for (const prometheus::ClientMetric& m : f.metric) {
        std::map<std::string, std::string> labels;
        // The label pairs are copied into a map so both labels can be looked up by name, wherever
        // they sit in the list.
        for (const auto& l : m.label) labels[l.name] = l.value;
        if (labels["operation"] == operation && labels["result"] == result) {
          return m.counter.value;
        }
      }
    }
    return 0;
  }

  std::vector<std::string> Statuses(const std::string& method, const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : env.server.Requests(method, path)) out.push_back(r.method);
    return out;
  }

  // Counts the requests the fake server recorded for this method and path. Tests use a count of 1
  // to show that a request was sent once and not retried.
  size_t Count(const std::string& method, const std::string& path) const {
    return env.server.Requests(method, path).size();
  }

  // A create request of a flavor the service knows.
  nova::ServerCreateOpts VmOpts() {
    // The flavor is added only on the first call in a test. Later calls reuse it rather than
    // registering fl-small a second time. The fake refuses a create whose flavorRef it does not
    // know, which is why the flavor must exist.
    if (!nova_has_flavor) {
      nova.AddFlavor(json::parse(R"({"id":"fl-small","name":"m1.small","ram":2048,"disk":20,
          "swap":"","vcpus":2,"OS-FLV-EXT-DATA:ephemeral":0,"os-flavor-access:is_public":true,
          "rxtx_factor":1.0,"description":null,"links":[]})"));
      nova_has_flavor = true;
    }
    nova::ServerCreateOpts o;
    o.name = "vm-1";
    o.image_ref = "img-1";
    o.flavor_ref = "fl-small";
    // Each network entry is sent as {"uuid": ...}, as the create-body check in the first test
    // shows.
    o.networks = {{"net-1"}};
    return o;
  }

  tmtest::SdiEnv env;
  Nova nova{env.keystone, &env.clock};
  bool nova_has_flavor = false;
  // Registry handed to the login in SetUp. Its counters add up over the whole test, so loops that
  // check counters compare against the value read before each case.
  std::shared_ptr<Metrics> metrics = NewMetrics("");
  ComputeService compute;
};

TEST_F(ComputeTest, CreateServerWaitsThroughBuildAndEndsWithTheLastRecord) {
  // The first three reads after the create answer BUILD, BUILD, then SHUTOFF. The wait therefore
  // reads the server three times and returns the third record.
  nova.SetCreateScript({{"BUILD"}, {"BUILD"}, {"SHUTOFF"}});
  // Starts as an error, so if Run never calls the lambda, the assertions fail instead of passing
  // on an empty default.
  core::Result<Server> vm = core::New("not run");
  Run([&] { vm = compute.Servers().CreateAndWait(env.ctx, VmOpts()); });
  ASSERT_OK(vm);
  EXPECT_EQ(vm->status, "SHUTOFF");
  EXPECT_EQ(vm->name, "vm-1");
  EXPECT_EQ(vm->vm_state, "stopped");
  // One read per scripted step. The wait stops at the first status that finishes creation and does
  // not read again.
  EXPECT_EQ(Count("GET", kServers + "/" + vm->id), 3u);

  auto posts = env.server.Requests("POST", kServers);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), json::parse(R"({"server":{"name":"vm-1",
      "imageRef":"img-1","flavorRef":"fl-small","networks":[{"uuid":"net-1"}]}})"));
  // The microversion goes out in both the legacy compute header and the generic header, with the
  // service name in front in the generic one.
  EXPECT_EQ(posts[0].headers.Get("X-OpenStack-Nova-API-Version"), "2.70");
  EXPECT_EQ(posts[0].headers.Get("OpenStack-API-Version"), "compute 2.70");
  // A successful create counts once under "success" and adds nothing under "error".
  EXPECT_EQ(Operations("create-server", "success"), 1);
  EXPECT_EQ(Operations("create-server", "error"), 0);
}

TEST_F(ComputeTest, CreateServerInErrorFailsWithTheFaultAfterOneCleanup) {
  nova.SetCreateScript(
      {{"BUILD"},
       {"ERROR", "",
        Nova::Fault{500, "No valid host was found.", "There are not enough hosts available."}}});
  int cleanups = 0;
  std::string cleaned;
  core::Error seen;
  // The cleanup receives the failed server and the fault error. It deletes the server, returns the
  // delete's error if the delete failed, and otherwise returns the fault unchanged.
  auto cleanup = [&](const core::Context& ctx, const Server& s, const core::Error& err) {
    ++cleanups;
    cleaned = s.id;
    seen = err;
    core::Error deleted = compute.Servers().Delete(ctx, s.id);
    return deleted ? deleted : err;
  };
  core::Result<Server> vm = core::New("not run");
  Run([&] {
    vm = compute.Servers().CreateAndWait(env.ctx, VmOpts(),
                                         {WithServerCreateAndWaitCleanup(cleanup)});
  });
  // The fault text joins the code, the message and the details with ": ".
  const std::string want =
      "server fault 500: No valid host was found.: There are not enough hosts available.";
  ASSERT_THAT(vm, tmtest::ErrorTextIs(want));
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(seen.text(), want);
  ASSERT_FALSE(cleaned.empty());
  // The cleanup's delete went out exactly once for the server that ended in ERROR.
  EXPECT_EQ(Count("DELETE", kServers + "/" + cleaned), 1u);
  EXPECT_EQ(Operations("create-server", "error"), 1);
  EXPECT_EQ(Operations("create-server", "success"), 0);
}

// What "create-server" returns and counts when the create or the wait fails, by cleanup.
TEST_F(ComputeTest, CreateServerFailuresAndTheirCleanups) {
  struct Case {
    const char* name;
    std::vector<Nova::Step> script;
    bool refuse_create;
    std::function<core::Error(const core::Error&)> cleanup;  // none: the default
    std::string want;
    int want_cleanups;
  };
  // The "cleanup replaces the error" case returns this object, so the result must carry its text
  // instead of the fault's.
  const core::Error replaced = core::New("cleanup's own error");
  // Cases with no cleanup expect 0 calls, because `cleanups` only counts calls of an installed
  // cleanup. The case whose cleanup returns an empty error still ends with the fault. When the
  // create itself is refused, no server exists, so neither a wait nor the installed cleanup
  // happens.
  const std::vector<Case> cases = {
      {"default cleanup keeps the fault",
       {{"ERROR", "", Nova::Fault{409, "Conflict", ""}}},
       false,
       nullptr,
       "server fault 409: Conflict",
       0},
      {"cleanup replaces the error",
       {{"ERROR", "", Nova::Fault{500, "", ""}}},
       false,
       [&](const core::Error&) { return replaced; },
       "cleanup's own error",
       1},
      {"cleanup that returns nothing cannot make a success",
       {{"ERROR", "", Nova::Fault{500, "", ""}}},
       false,
       [](const core::Error&) { return core::Error(); },
       "server fault 500",
       1},
      {"unexpected status", {{"SHELVED"}}, false, nullptr, "unexpected server status SHELVED", 0},
      {"refused create: no wait, no cleanup",
       {},
       true,
       [](const core::Error& err) { return err; },
       "answered with status 400",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case. The refused case's empty script leaves nothing scripted, since its
    // create never gets to a wait.
    nova.SetCreateScript(c.script);
    if (c.refuse_create) {
      // The 400 answers this case's create POST, so CreateAndWait fails before any wait.
      env.keystone.Inject("POST", kServers,
                          {httpfake::Reply::Json(400, R"({"badRequest":{"code":400}})")});
    }
    int cleanups = 0;
    std::vector<ServerCreateAndWaitOption> opts;
    if (c.cleanup) {
      // Wraps the case's function so each call is counted. With no case cleanup, no option is
      // passed at all and CreateAndWait keeps its default behaviour.
      opts.push_back(WithServerCreateAndWaitCleanup(
          [&](const core::Context&, const Server&, const core::Error& err) {
            ++cleanups;
            return c.cleanup(err);
          }));
    }
    // The counter was read before the case because the registry keeps the counts of earlier cases.
    const double errors_before = Operations("create-server", "error");
    core::Result<Server> vm = core::New("not run");
    Run([&] { vm = compute.Servers().CreateAndWait(env.ctx, VmOpts(), opts); });
    EXPECT_THAT(vm, tmtest::ErrorHasText(c.want));
    EXPECT_EQ(cleanups, c.want_cleanups);
    EXPECT_EQ(Operations("create-server", "error"), errors_before + 1);
  }
  // No case in the table is counted as a success.
  EXPECT_EQ(Operations("create-server", "success"), 0);
}

// A create body given as it is, to show what the service refuses.
struct RawCreate final : nova::ServerCreateOptsBuilder {
  json body;
  explicit RawCreate(json b) : body(std::move(b)) {}
  core::Result<json> ToServerCreateMap() const override { return body; }
};

// The service checks a create request at this microversion: each refusal is a 400 that is
// not retried; a boot from a volume made of an image, with the cluster's block-device hints,
// is taken and the server embeds its flavor.
TEST_F(ComputeTest, CreateRequestsAreCheckedAsTheServiceChecksThem) {
  (void)VmOpts();  // the flavor fl-small exists
  const json base = json::parse(R"({"name":"vm","imageRef":"img-1","flavorRef":"fl-small",
      "networks":[{"uuid":"net-1"}]})");
  // Returns a copy of `base` wrapped in "server". A null value removes the key; any other value
  // sets or replaces it.
  auto with = [&](const char* key, json value) {
    json s = base;
    if (value.is_null()) {
      s.erase(key);
    } else {
      s[key] = std::move(value);
    }
    return json{{"server", s}};
  };
  // A boot device taken from an image onto a volume, without volume_size. The service refuses it
  // because such a volume needs a non-zero size.
  const json image_to_volume_without_size = json::parse(
      R"([{"source_type":"image","uuid":"img-1","destination_type":"volume","boot_index":0}])");
  // Each entry is a request body and a fragment that the refusal's text must contain. The metadata
  // value of 256 characters is too long for the service.
  const std::vector<std::pair<json, std::string>> refused = {
      {with("networks", nullptr), "'networks' is a required property"},
      {with("networks", "all"), "is not one of ['auto', 'none']"},
      {with("networks", json::parse(R"([{"network":"net-1"}])")), "'network' was unexpected"},
      {with("flavorRef", "m1.small"), "Flavor m1.small could not be found."},
      {with("block_device_mapping_v2",
            json::parse(R"([{"source_type":"image","uuid":"img-1","boot_index":0,
                "destination_type":"volume","volume_size":1,"size_gb":1}])")),
       "'size_gb' was unexpected"},
      {with("block_device_mapping_v2", image_to_volume_without_size),
       "need to have a non-zero size specified"},
      {with("block_device_mapping_v2", json::parse(R"([{"source_type":"volume","boot_index":0}])")),
       "Missing device UUID."},
      {with("metadata", {{"k", std::string(256, 'v')}}), "metadata"},
      {with("user_data", "not base64!"), "valid base 64"},
  };
  for (const auto& [body, want] : refused) {
    SCOPED_TRACE(body.dump());
    // Cleared for each body, so the count below sees only this body's POST.
    env.server.ClearRequests();
    core::Result<Server> vm = core::New("not run");
    Run([&] { vm = compute.Servers().Create(env.ctx, RawCreate(body)); });
    // Cause unwraps the facade's error down to the status error, which carries the HTTP status.
    EXPECT_EQ(httperr::StatusOf(Cause(vm.error())), 400);
    EXPECT_THAT(vm, tmtest::ErrorHasText(want));
    // A single POST shows that the 400 was not retried.
    EXPECT_EQ(Count("POST", kServers), 1u);
  }

  nova::ServerCreateOpts boot = VmOpts();
  // A boot from a volume takes its image from the block device. The top-level image and network
  // list are cleared, and networks_choice "none" is sent in their place.
  boot.image_ref.clear();
  boot.networks.clear();
  boot.networks_choice = "none";
  ServerOptsBlockDeviceExt disk;
  disk.source_type = "image";
  disk.uuid = "img-1";
  disk.destination_type = "volume";
  disk.volume_size = 20;
  // The cluster's hint is carried inside the device entry under qk_extra, and the fake accepts it.
  disk.qk_extra.image_hw_firmware_type = "uefi";
  // WithBlockDevicesExt extends the base options through a shared pointer, so the options are
  // copied into one.
  auto opts = std::make_shared<nova::ServerCreateOpts>(boot);
  core::Result<Server> vm = core::New("not run");
  Run([&] {
    vm = compute.Servers().CreateAndWait(
        env.ctx, ServerCreateOptsExtender::WithBlockDevicesExt(opts, {disk}));
  });
  ASSERT_OK(vm);
  // The server booted from a volume reports its image as empty, which the record keeps as "{}".
  EXPECT_EQ(vm->image, "{}");
  // At this microversion the server embeds its flavor. The flavor's empty swap appears as 0, and
  // extra_specs appears even though it is empty.
  EXPECT_EQ(json::parse(vm->flavor),
            json::parse(R"({"vcpus":2,"ram":2048,"disk":20,"ephemeral":0,"swap":0,
                "original_name":"m1.small","extra_specs":{}})"));
}

TEST_F(ComputeTest, ACreateThatMayHaveMadeTheServerIsNotSentAgain) {
  // A gateway's 502 or 504 can come after the service accepted the request: a second create
  // would leave a second VM. A refusal proves nothing was made, and an answer of the service
  // itself is no different: none is sent again.
  for (int status : {500, 502, 503, 504}) {
    SCOPED_TRACE(status);
    env.server.ClearRequests();
    // The injected status answers this loop's create POST.
    env.keystone.Inject("POST", kServers, {httpfake::Reply::Status(status)});
    core::Result<Server> vm = core::New("not run");
    Run([&] { vm = compute.Servers().Create(env.ctx, VmOpts()); });
    EXPECT_EQ(httperr::StatusOf(Cause(vm.error())), status);
    // One POST per status: a create is never repeated, whatever the failure.
    EXPECT_EQ(Count("POST", kServers), 1u);
  }
  // The retry log line never appears, so no create was even scheduled for a retry.
  EXPECT_FALSE(env.logs.Has("", "unsuccessful attempt will be retried"));
}

TEST_F(ComputeTest, RequestsAreCountedUnderTheirOperationNames) {
  // A separate client and registry, so the set below holds only this test's requests plus the
  // token request of its own login.
  auto counted = NewMetrics("");
  auto c = env.LoginCounted(counted);
  ASSERT_OK(c);
  // Made outside Run and never waiting, so each call is a single request whose result is
  // discarded.
  const ComputeService n = c->ComputeService("2.70", {});
  const core::Context& ctx = env.ctx;
  const std::string active = nova.AddServer("a", "ACTIVE");
  const std::string off = nova.AddServer("b", "SHUTOFF");
  // Each request is counted whatever its answer: the outcomes are not looked at.
  (void)n.Servers().Create(ctx, VmOpts());
  (void)n.Servers().Get(ctx, active);
  (void)n.Servers().List(ctx, {});
  (void)n.Servers().Start(ctx, off);
  (void)n.Servers().Stop(ctx, active);
  (void)n.Servers().Shelve(ctx, active);
  (void)n.Servers().Unshelve(ctx, active);
  (void)n.Servers().Delete(ctx, off);
  (void)n.Flavors().List(ctx, {});
  (void)n.Hypervisors().List(ctx, {});
  (void)n.QuotaSets().GetDetail(ctx, "p1");
  // Only instances is set, so the update sends one counter.
  nova::QuotaUpdateOpts q;
  q.instances = 3;
  (void)n.QuotaSets().Update(ctx, "p1", q);
  // Counted returns one "METHOD operation" entry per distinct request. The login's token create is
  // among them.
  EXPECT_EQ(tmtest::SdiEnv::Counted(*counted), (std::set<std::string>{
                                                   "POST auth.tokens.create",
                                                   "POST servers.create",
                                                   "GET servers.get",
                                                   "GET servers.list",
                                                   "POST servers.start",
                                                   "POST servers.stop",
                                                   "POST servers.shelve",
                                                   "POST servers.unshelve",
                                                   "DELETE servers.delete",
                                                   "GET flavors.list",
                                                   "GET hypervisors.list",
                                                   "GET compute.quota-sets.get-detail",
                                                   "PUT compute.quota-sets.update",
                                               }));
}

TEST_F(ComputeTest, CreateServerCleanupThatThrowsIsCountedAsPanic) {
  // The server ends in ERROR at the first read, so the cleanup runs at once.
  nova.SetCreateScript({{"ERROR", "", Nova::Fault{500, "boom", ""}}});
  auto throwing = [](const core::Context&, const Server&, const core::Error&) -> core::Error {
    throw std::runtime_error("cleanup fault");
  };
  bool thrown = false;
  // The cleanup's exception comes out of CreateAndWait unchanged and is caught here.
  Run([&] {
    try {
      (void)compute.Servers().CreateAndWait(env.ctx, VmOpts(),
                                            {WithServerCreateAndWaitCleanup(throwing)});
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  });
  EXPECT_TRUE(thrown);
  // A thrown cleanup is counted under "panic", and not under "error" as well.
  EXPECT_EQ(Operations("create-server", "panic"), 1);
  EXPECT_EQ(Operations("create-server", "error"), 0);
}

TEST_F(ComputeTest, DeleteServerWaitsForARebootThenDeletesAndWaitsForTheNotFound) {
  const std::string id = nova.AddServer("vm-1", "REBOOT", "rebooting");
  // The first two reads show a reboot in progress and the third shows ACTIVE. Only then may the
  // delete be sent.
  nova.ScriptServer(id, {{"REBOOT", "rebooting"}, {"REBOOT", "reboot_started"}, {"ACTIVE"}});
  core::Error err = core::New("not run");
  Run([&] { err = compute.Servers().DeleteAndWait(env.ctx, id); });
  ASSERT_OK(err);
  // Three gets until ACTIVE, the delete, then "deleting" and the 404.
  std::vector<std::string> seen;
  // Only the requests for this server's path are kept, so the login and any other paths do not
  // upset the order checked below.
  for (const auto& r : env.server.Requests()) {
    if (r.path == kServers + "/" + id) seen.push_back(r.method);
  }
  // Three reads until ACTIVE, the delete, then one read showing "deleting" and one answered with
  // 404, which ends the wait.
  EXPECT_THAT(seen, ::testing::ElementsAre("GET", "GET", "GET", "DELETE", "GET", "GET"));
  // The fake no longer holds the server.
  EXPECT_TRUE(nova.ServerObject(id).is_null());
  EXPECT_EQ(Operations("delete-server", "success"), 1);
}

TEST_F(ComputeTest, DeleteServerOutcomes) {
  // Each case sets the server's status before the delete, the reads after it, the expected error
  // and the expected number of DELETE requests.
  struct Case {
    const char* name;
    std::string status;             // empty: no such server
    std::vector<Nova::Step> after;  // what the gets show after the delete
    std::string want;               // empty: success
    size_t want_deletes;
  };
  // An absent server counts as deleted without a DELETE. A status of DELETED keeps the wait going
  // until the 404. ACTIVE with no task state after the delete ends the wait with an error. ERROR
  // while deleting ends it with the fault.
  const std::vector<Case> cases = {
      {"absent server: success without a delete", "", {}, "", 0},
      {"server in ERROR is deleted", "ERROR", {{"", "deleting"}, Nova::Gone()}, "", 1},
      {"shelved and offloaded is deleted", "SHELVED_OFFLOADED", {Nova::Gone()}, "", 1},
      {"DELETED but still visible waits",
       "ACTIVE",
       {{"DELETED"}, {"DELETED"}, Nova::Gone()},
       "",
       1},
      {"ACTIVE without a task state after the delete",
       "ACTIVE",
       {{"ACTIVE"}},
       "unexpected status ACTIVE while waiting for deletion of server ",
       1},
      {"ERROR while deleting",
       "ACTIVE",
       {{"", "deleting"}, {"ERROR", "", Nova::Fault{500, "disk busy", ""}}},
       "server fault 500: disk busy",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This id is never added to the fake, so the first read gets a 404.
    std::string id = "no-such-server";
    if (!c.status.empty()) id = nova.AddServer("vm", c.status);
    // Replaces the scripted reads that follow the delete in this case.
    nova.SetDeleteScript(c.after);
    core::Error err = core::New("not run");
    Run([&] { err = compute.Servers().DeleteAndWait(env.ctx, id); });
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_THAT(err, tmtest::ErrorHasText(c.want));
      // An expected text ending in a space is followed by the server id, so the whole text is
      // compared with the id added.
      if (c.want.back() == ' ') {
        EXPECT_EQ(err.text(), c.want + id);
      }
    }
    EXPECT_EQ(Count("DELETE", kServers + "/" + id), c.want_deletes);
  }
  // The four cases that end without an error count as successes; the two that end with one count
  // as errors.
  EXPECT_EQ(Operations("delete-server", "success"), 4);
  EXPECT_EQ(Operations("delete-server", "error"), 2);
}

TEST_F(ComputeTest, ActionsSendTheirBodiesAndRefusalsAreNotRetried) {
  const std::string id = nova.AddServer("vm-1", "ACTIVE");
  const ComputeServiceServers servers = compute.Servers();
  auto vm = servers.Get(env.ctx, id);
  ASSERT_OK(vm);
  // An ACTIVE server may be shelved.
  EXPECT_TRUE(vm->StatusAllowsShelving());
  // Holds the latest record. Each wait below starts from the record the previous wait returned.
  ServerWaitResult w{*vm, {}};
  ASSERT_OK(servers.Stop(env.ctx, id));
  // Stop only sends the action. The wait re-reads the server until it shows SHUTOFF, or ends on
  // ERROR or a failed read.
  Run([&] { w = w.server.Wait(env.ctx, ServerHasStatus({"SHUTOFF"})); });
  ASSERT_OK(w.error);
  ASSERT_OK(servers.Shelve(env.ctx, id));
  // Shelving ends in SHELVED_OFFLOADED, which IsShelved also accepts.
  Run([&] { w = w.server.Wait(env.ctx, ServerHasStatus({"SHELVED_OFFLOADED"})); });
  ASSERT_OK(w.error);
  EXPECT_TRUE(w.server.IsShelved());
  ASSERT_OK(servers.Unshelve(env.ctx, id));
  // Waits past every shelved status until the server is unshelved.
  Run([&] { w = w.server.Wait(env.ctx, ServerUnshelvingFinished); });
  ASSERT_OK(w.error);
  EXPECT_EQ(w.server.status, "ACTIVE");
  ASSERT_OK(servers.Stop(env.ctx, id));
  Run([&] { w = w.server.Wait(env.ctx, ServerHasStatus({"SHUTOFF"})); });
  // Start is accepted here because the server was stopped just before. Its outcome is not waited
  // on.
  ASSERT_OK(servers.Start(env.ctx, id));

  std::vector<json> bodies;
  // Every action is a POST to the server's action path, with the action's name as the only key and
  // null as its value.
  for (const auto& r : env.server.Requests("POST", kServers + "/" + id + "/action")) {
    bodies.push_back(json::parse(r.body));
  }
  EXPECT_THAT(bodies, ::testing::ElementsAre(
                          json::parse(R"({"os-stop":null})"), json::parse(R"({"shelve":null})"),
                          json::parse(R"({"unshelve":null})"), json::parse(R"({"os-stop":null})"),
                          json::parse(R"({"os-start":null})")));

  // Starting a server that is not stopped is refused with 409: one request, no retry.
  env.server.ClearRequests();
  // The previous start left the server not stopped, so the service refuses this one.
  core::Error err = servers.Start(env.ctx, id);
  EXPECT_EQ(httperr::StatusOf(Cause(err)), 409);
  // One POST shows that the 409 was not retried.
  EXPECT_EQ(Count("POST", kServers + "/" + id + "/action"), 1u);
  // Shelving goes through the server-action request, whose error names the action.
  EXPECT_THAT(servers.Shelve(env.ctx, "no-such"),
              tmtest::ErrorHasText("failed to do custom action \"shelve\" with resource-id "
                                   "\"no-such\""));
}

TEST_F(ComputeTest, UnshelveWaitKeepsWaitingWhileShelved) {
  const std::string id = nova.AddServer("vm-1", "SHELVED_OFFLOADED");
  // Four reads: offloaded, shelved, offloaded while spawning, then ACTIVE. Every state before
  // ACTIVE keeps the wait going.
  nova.ScriptServer(
      id, {{"SHELVED_OFFLOADED"}, {"SHELVED"}, {"SHELVED_OFFLOADED", "spawning"}, {"ACTIVE"}});
  // The result of the facade's Wait holds an optional record next to the error.
  ComputeServiceServers::WaitResult w;
  Run([&] { w = compute.Servers().Wait(env.ctx, id, ServerUnshelvingFinished); });
  ASSERT_OK(w.error);
  ASSERT_TRUE(w.server.has_value());
  EXPECT_EQ(w.server->status, "ACTIVE");
  EXPECT_EQ(Count("GET", kServers + "/" + id), 4u);
  // The wait logs a record whose text matches "wait".
  EXPECT_TRUE(env.logs.Find("wait").has_value());
}

TEST_F(ComputeTest, ServerListFollowsServersLinksAndRepeatsTheWholeListing) {
  std::vector<std::string> ids;
  // Five ACTIVE servers. The SHUTOFF one below is left out by the status filter.
  for (int i = 0; i < 5; ++i) ids.push_back(nova.AddServer("vm-" + std::to_string(i)));
  nova.AddServer("other", "SHUTOFF");
  // With two per page, five servers take pages of two, two and one.
  nova.SetPageSize(2);
  ServerListOpts opts;
  opts.status = "ACTIVE";
  opts.all_tenants = true;
  auto all = compute.Servers().List(env.ctx, opts);
  ASSERT_OK(all);
  std::vector<std::string> got;
  for (const Server& s : *all) got.push_back(s.id);
  EXPECT_EQ(got, ids);
  // Two full pages, a page of one (no next link).
  auto pages = env.server.Requests("GET", kServers + "/detail");
  ASSERT_EQ(pages.size(), 3u);
  // The first page carries only the filters, and its parameters are sorted by name.
  EXPECT_EQ(pages[0].query, "all_tenants=true&status=ACTIVE");
  // The second page follows the service's next link. That link adds limit=2 and the last id of the
  // first page as the marker.
  EXPECT_EQ(pages[1].query, "all_tenants=true&limit=2&marker=" + ids[1] + "&status=ACTIVE");

  // A failure of the second page repeats the listing from the first page.
  env.server.ClearRequests();
  // Fails the first request that carries a marker (the second page) once, with a 503.
  nova.FailOnce("GET", kServers + "/detail", "marker=", 503);
  core::Result<std::vector<Server>> again = core::New("not run");
  Run([&] { again = compute.Servers().List(env.ctx, opts); });
  ASSERT_OK(again);
  EXPECT_EQ(again->size(), 5u);
  std::vector<std::string> queries;
  for (const auto& r : env.server.Requests("GET", kServers + "/detail")) queries.push_back(r.query);
  // Page one, page two (failed), then the whole listing again: page one, two and three, for five
  // reads. Hence the matching queries checked below.
  ASSERT_EQ(queries.size(), 5u);
  EXPECT_EQ(queries[0], queries[2]);
  EXPECT_EQ(queries[1], queries[3]);
  EXPECT_TRUE(env.logs.Has("", "unsuccessful attempt will be retried"));
}

// The service narrows the list to a project by "tenant_id" only with "all_tenants"; without
// it the filter is dropped.
TEST_F(ComputeTest, ServerListOfOneProjectNeedsAllTenants) {
  nova.AddServer("a");
  nova.AddServer("b");
  const std::string other = nova.AddServer("c");
  // Only the third server belongs to project p-2. The other two keep the fake's default tenant.
  nova.SetServerField(other, "tenant_id", "p-2");
  struct Case {
    bool all_tenants;
    size_t want;
  };
  // With all_tenants the filter leaves the one p-2 server. Without it the filter is dropped and
  // all three are listed.
  for (const Case& c : {Case{true, 1}, Case{false, 3}}) {
    SCOPED_TRACE(c.all_tenants);
    ServerListOpts opts;
    opts.all_tenants = c.all_tenants;
    opts.tenant_id = "p-2";
    auto got = compute.Servers().List(env.ctx, opts);
    ASSERT_OK(got);
    EXPECT_EQ(got->size(), c.want);
  }
}

TEST_F(ComputeTest, ServerRecordReadsTheBaseObjectAndEveryExtension) {
  const std::string id = nova.AddServer("vm-1", "ACTIVE");
  // A number in the image metadata is read as text, as "512" below.
  nova.SetServerField(id, "image_metadata", {{"os_distro", "debian"}, {"min_ram", 512}});
  nova.SetServerField(id, "guest_agent", {{"state", "running"}});
  nova.SetServerField(id, "fault", {{"code", 500}, {"message", "m"}});
  nova.SetServerField(id, "metadata", {{"role", "va"}});
  nova.SetServerField(id, "os-extended-volumes:volumes_attached",
                      {{{"id", "vol-1"}, {"delete_on_termination", true}}});
  auto vm = compute.Servers().Get(env.ctx, id);
  ASSERT_OK(vm);
  EXPECT_EQ(vm->id, id);
  EXPECT_EQ(vm->tenant_id, "p-tenant");
  EXPECT_EQ(json::parse(vm->image)["id"], "img-1");
  EXPECT_EQ(vm->metadata.at("role"), "va");
  ASSERT_EQ(vm->attached_volumes.size(), 1u);
  EXPECT_TRUE(vm->attached_volumes[0].delete_on_termination);
  ASSERT_TRUE(vm->fault.has_value());
  // The fault has no details, so the text ends with the message.
  EXPECT_EQ(vm->FaultAsError().text(), "server fault 500: m");
  EXPECT_EQ(vm->task_state, "");
  EXPECT_EQ(vm->vm_state, "active");
  EXPECT_EQ(vm->power_state, 1);
  EXPECT_EQ(vm->hypervisor_hostname, "node-1.local");
  EXPECT_EQ(vm->launch_index, 0);
  // The server has no user data, so the optional stays empty.
  EXPECT_FALSE(vm->user_data.has_value());
  EXPECT_EQ(vm->image_metadata,
            (std::map<std::string, std::string>{{"min_ram", "512"}, {"os_distro", "debian"}}));
  EXPECT_EQ(vm->guest_agent.at("state"), "running");
  ASSERT_TRUE(vm->tags.has_value());
  EXPECT_FALSE(vm->server_groups.has_value());

  // A server booted from a volume reports its image as an empty text.
  nova.SetServerField(id, "image", "");
  vm = compute.Servers().Get(env.ctx, id);
  ASSERT_OK(vm);
  EXPECT_EQ(vm->image, "{}");
  // A member of the wrong type fails the attempt with the key named; like any failure
  // without a 4xx status it is retried until the budget is spent.
  nova.SetServerField(id, "progress", "half");
  // The failed decode is retried, and each retry waits on the clock, so the call runs under Run.
  Run([&] { vm = compute.Servers().Get(env.ctx, id); });
  EXPECT_THAT(vm, tmtest::ErrorHasText("failed to decode \"server\" of the answer"));
}

TEST_F(ComputeTest, IdsAreOneEscapedSegmentAndBadOnesAreNeverSent) {
  // The slash and the question mark are escaped into one path segment. The fake knows no such
  // server and answers 404.
  EXPECT_EQ(httperr::StatusOf(Cause(compute.Servers().Get(env.ctx, "a/b?c").error())), 404);
  auto reqs = env.server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().target, kServers + "/a%2Fb%3Fc");
  env.server.ClearRequests();
  // Empty, "." and ".." would not name one segment. Each call fails with a "path segment" error
  // before any request is sent.
  for (const std::string bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(compute.Servers().Get(env.ctx, bad), tmtest::ErrorHasText("path segment"));
    EXPECT_THAT(compute.Servers().Delete(env.ctx, bad), tmtest::ErrorHasText("path segment"));
    EXPECT_THAT(compute.Servers().Shelve(env.ctx, bad), tmtest::ErrorHasText("path segment"));
    EXPECT_THAT(compute.QuotaSets().GetDetail(env.ctx, bad), tmtest::ErrorHasText("path segment"));
  }
  // Nothing was sent for any of the four refused ids.
  EXPECT_TRUE(env.server.Requests().empty());
}

TEST_F(ComputeTest, AnotherMicroversionIsRefusedByTheService) {
  auto c = env.Login();
  ASSERT_OK(c);
  // The fake serves only 2.70, so asking for 2.1 gets 406. This client has no retry options.
  EXPECT_EQ(
      httperr::StatusOf(Cause(c->ComputeService("2.1", {}).Flavors().List(env.ctx, {}).error())),
      406);
  // Without a microversion the service serves its base version, 2.1.
  EXPECT_OK(c->ComputeService("", {}).Flavors().List(env.ctx, {}));
}

TEST_F(ComputeTest, FlavorsAndHypervisorsArePagedAndDecoded) {
  // The swap of the first flavor is an empty string, while the second flavor gives a number. The
  // second flavor is not public.
  nova.AddFlavor(json::parse(R"({"id":"1","name":"m1.tiny","ram":512,"disk":1,"swap":"",
      "vcpus":1,"rxtx_factor":1.0,"OS-FLV-EXT-DATA:ephemeral":0,
      "os-flavor-access:is_public":true,"description":null,"links":[]})"));
  nova.AddFlavor(json::parse(R"({"id":"2","name":"m1.small","ram":2048,"disk":20,"swap":1024,
      "vcpus":1,"rxtx_factor":1.0,"OS-FLV-EXT-DATA:ephemeral":5,
      "os-flavor-access:is_public":false,"description":"small one","links":[]})"));
  nova.AddFlavor(json::parse(R"({"id":"3","name":"m1.large","ram":8192,"disk":80,"swap":0,
      "vcpus":4,"rxtx_factor":1.0,"OS-FLV-EXT-DATA:ephemeral":0,
      "os-flavor-access:is_public":true,"description":null,"links":[]})"));
  nova.AddHypervisor(json::parse(R"({"id":"b1e43b5f-eec1-44e0-9f10-7b4945c0226d",
      "hypervisor_hostname":"node-1.local","hypervisor_type":"QEMU","hypervisor_version":6002000,
      "state":"up","status":"enabled","host_ip":"10.0.0.11","vcpus":32,"vcpus_used":6,
      "memory_mb":128000,"memory_mb_used":140000,"free_ram_mb":-12000,"local_gb":900,
      "local_gb_used":100,"free_disk_gb":800,"disk_available_least":null,"current_workload":0,
      "running_vms":3,"cpu_info":{"arch":"x86_64"},
      "service":{"host":"node-1","id":"9c2d7a3e-1b6f-4a7c-8f2e-5d4c3b2a1f00",
                 "disabled_reason":null},
      "servers":[{"name":"instance-1","uuid":"u1"}]})"));
  // Three flavors with two per page take two requests.
  nova.SetPageSize(2);
  nova::FlavorListOpts fo;
  // "None" is sent as is_public=None and lists private flavors as well as public ones.
  fo.access_type = "None";
  auto flavors = compute.Flavors().List(env.ctx, fo);
  ASSERT_OK(flavors);
  ASSERT_EQ(flavors->size(), 3u);
  // The empty swap text is read as 0.
  EXPECT_EQ((*flavors)[0].swap, 0);
  EXPECT_TRUE((*flavors)[0].is_public);
  EXPECT_EQ((*flavors)[1].swap, 1024);
  EXPECT_EQ((*flavors)[1].ephemeral, 5);
  EXPECT_EQ((*flavors)[1].description, "small one");
  EXPECT_EQ((*flavors)[2].name, "m1.large");
  EXPECT_EQ(Count("GET", std::string(Nova::kPath) + "/flavors/detail"), 2u);
  EXPECT_EQ(env.server.Requests("GET", std::string(Nova::kPath) + "/flavors/detail")[0].query,
            "is_public=None");
  // Without the filter the service lists the public flavors only.
  auto public_only = compute.Flavors().List(env.ctx, {});
  ASSERT_OK(public_only);
  ASSERT_EQ(public_only->size(), 2u);
  EXPECT_EQ((*public_only)[1].name, "m1.large");

  nova::HypervisorListOpts ho;
  ho.with_servers = true;
  auto hvs = compute.Hypervisors().List(env.ctx, ho);
  ASSERT_OK(hvs);
  ASSERT_EQ(hvs->size(), 1u);
  const Hypervisor& h = (*hvs)[0];
  EXPECT_EQ(h.id, "b1e43b5f-eec1-44e0-9f10-7b4945c0226d");
  // A negative free RAM figure is kept as it is.
  EXPECT_EQ(h.free_ram_mb, -12000);
  // The null disk_available_least is read as 0.
  EXPECT_EQ(h.disk_available_least, 0);
  // cpu_info is kept as JSON text.
  EXPECT_EQ(json::parse(h.cpu_info)["arch"], "x86_64");
  EXPECT_EQ(h.service.host, "node-1");
  ASSERT_EQ(h.servers.size(), 1u);
  EXPECT_EQ(h.servers[0].uuid, "u1");
  EXPECT_EQ(h.running_vms, 3);
  // Without "with_servers" the service leaves the servers out.
  hvs = compute.Hypervisors().List(env.ctx, {});
  ASSERT_OK(hvs);
  ASSERT_EQ(hvs->size(), 1u);
  EXPECT_TRUE((*hvs)[0].servers.empty());
}

TEST_F(ComputeTest, QuotaUpdateSendsOnlyTheSetCountersAndReadsTheDetail) {
  // Sets p-1's cores to a limit of 20 with 6 in use.
  nova.SetQuota("p-1", "cores", 20, 6);
  nova::QuotaUpdateOpts up;
  up.cores = 40;
  // ram is set to 0 and is still sent: the body holds every counter that was set, zero included,
  // and no others.
  up.ram = 0;
  auto set = compute.QuotaSets().Update(env.ctx, "p-1", up);
  ASSERT_OK(set);
  auto puts = env.server.Requests("PUT", std::string(Nova::kPath) + "/os-quota-sets/p-1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].body), json::parse(R"({"quota_set":{"cores":40,"ram":0}})"));
  EXPECT_EQ(set->cores, 40);
  EXPECT_EQ(set->ram, 0);
  // instances was not sent and keeps the fake's value.
  EXPECT_EQ(set->instances, 10);

  up = {};
  up.instances = -1;
  // Both the -1 and force are sent as given.
  up.force = true;
  ASSERT_OK(compute.QuotaSets().Update(env.ctx, "p-1", up));
  puts = env.server.Requests("PUT", std::string(Nova::kPath) + "/os-quota-sets/p-1");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(json::parse(puts[1].body),
            json::parse(R"({"quota_set":{"instances":-1,"force":true}})"));

  auto detail = compute.QuotaSets().GetDetail(env.ctx, "p-1");
  ASSERT_OK(detail);
  EXPECT_EQ(detail->id, "p-1");
  EXPECT_EQ(detail->cores.limit, 40);
  EXPECT_EQ(detail->cores.in_use, 6);
  EXPECT_EQ(detail->instances.limit, -1);
  // A counter the service does not report reads as 0.
  EXPECT_EQ(detail->security_groups.limit, 0);  // not reported at this microversion

  // A counter the service no longer knows is refused at once, without a retry.
  up = {};
  up.security_groups = 10;
  EXPECT_EQ(httperr::StatusOf(Cause(compute.QuotaSets().Update(env.ctx, "p-1", up).error())), 400);
  // The third PUT was the only one for the refused counter, so the 400 was not retried.
  EXPECT_EQ(env.server.Requests("PUT", std::string(Nova::kPath) + "/os-quota-sets/p-1").size(), 3u);
}

// The server-create request carries the user data and the admin password: with the body
// switch of the request log on, neither the request nor the answer is written.
TEST_F(ComputeTest, CreateRequestIsNeverLoggedWholeWithBodyLoggingOn) {
  mwlogf::Options lo;
  // Every request and answer body is asked for, so only the create's own handling keeps its
  // secrets out of the log.
  lo.need_request_body = [](const httpc::Request&) { return true; };
  lo.need_response_body = [](const httpc::Response&) { return true; };
  // A client that never repeats a request and that logs through these options. It authenticates
  // against the fake with the fake clock.
  httpc::Client http =
      httpcx::ClientBuilder(clocking::Real()).WithNoRepeat().WithLoggingOptions(lo).Build();
  auto url = urlx::Parse(env.keystone.AuthURL());
  ASSERT_OK(url);
  auto c = Authenticate(env.ctx, *url, http, env.DomainCredentials(), {WithClock(&env.clock)});
  ASSERT_OK(c);
  // Registered so the env closes this client when the test ends.
  env.closers.push_back(c->close);
  ComputeService logged = c->client.ComputeService("2.70", {});

  nova::ServerCreateOpts o = VmOpts();
  o.user_data = core::Secret("#cloud-config\nroot_hash: $6$salt$hash-of-the-root-password\n");
  o.admin_pass = core::Secret("Adm1n-Pa55");
  // The service receives the user data in base 64. Its first 16 characters are searched for in the
  // log below.
  const std::string encoded = encryption::EncodeBase64(o.user_data.Reveal());
  // Only records made from here on are scanned.
  env.logs.Clear();
  core::Result<Server> vm = core::New("not run");
  Run([&] { vm = logged.Servers().CreateAndWait(env.ctx, o); });
  ASSERT_OK(vm);
  // The server shows the user data it was given (as the service keeps it).
  auto posts = env.server.Requests("POST", kServers);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["server"]["user_data"], encoded);
  EXPECT_EQ(json::parse(posts[0].body)["server"]["adminPass"], "Adm1n-Pa55");
  // An answer without secrets is written, so the switch is on.
  ASSERT_OK(logged.Flavors().List(env.ctx, {}));

  bool logged_bodies = false;
  for (const logcore::Record& r : env.logs.Records()) {
    for (const logcore::Field& f : r.fields) {
      // Each field is turned to JSON text so nested bodies are searched as well.
      const std::string text = tmtest::LogCapture::FieldJSON(r, f.key).value_or("");
      if (f.key == "body") logged_bodies = true;
      EXPECT_EQ(text.find("Adm1n-Pa55"), std::string::npos) << r.message;
      EXPECT_EQ(text.find("root-password"), std::string::npos) << r.message;
      // A prefix is enough to catch the encoded user data even when only part of a body is
      // written.
      EXPECT_EQ(text.find(encoded.substr(0, 16)), std::string::npos) << r.message;
    }
  }
  EXPECT_TRUE(logged_bodies);
}

TEST(ComputePredicatesTest, StatusesAndTaskStates) {
  using Predicate = std::function<std::pair<bool, core::Error>(const Server*, const core::Error&)>;
  struct Case {
    const char* name;
    Predicate predicate;
    std::string status;
    std::string task_state;
    bool want_done;
    std::string want_error;  // empty: none
  };
  const Predicate deletable = ServerHasStatus({"ACTIVE", "SHUTOFF"});
  // ERROR without a fault gives "server fault 0". Statuses are compared case by case, so "active"
  // is unexpected. ServerHasStatus keeps waiting on a status it does not list, except ERROR, which
  // ends the wait with the fault unless ERROR itself is listed.
  const std::vector<Case> cases = {
      {"creation BUILD", ServerCreationFinished, "BUILD", "", false, "server is still building"},
      {"creation ACTIVE", ServerCreationFinished, "ACTIVE", "", true, ""},
      {"creation SHUTOFF", ServerCreationFinished, "SHUTOFF", "", true, ""},
      {"creation ERROR", ServerCreationFinished, "ERROR", "", true, "server fault 0"},
      {"creation other", ServerCreationFinished, "PAUSED", "", true,
       "unexpected server status PAUSED"},
      {"creation compares case", ServerCreationFinished, "active", "", true,
       "unexpected server status active"},
      {"deletion deleting", ServerDeletionFinished, "ACTIVE", "deleting", false,
       "server is still deleting"},
      {"deletion DELETED", ServerDeletionFinished, "DELETED", "", false,
       "server is deleted but still visible"},
      {"deletion ERROR", ServerDeletionFinished, "ERROR", "", true, "server fault 0"},
      {"deletion other", ServerDeletionFinished, "SHUTOFF", "", true,
       "unexpected status SHUTOFF while waiting for deletion of server s-1"},
      {"unshelving ACTIVE", ServerUnshelvingFinished, "ACTIVE", "", true, ""},
      {"unshelving SHELVED", ServerUnshelvingFinished, "SHELVED", "", false,
       "server is still not unshelved (SHELVED)"},
      {"unshelving ERROR", ServerUnshelvingFinished, "ERROR", "", true, "server fault 0"},
      {"has status", deletable, "SHUTOFF", "", true, ""},
      {"has status waits", deletable, "REBOOT", "", false,
       "server has inappropriate status REBOOT"},
      {"has status ERROR", deletable, "ERROR", "", true, "server fault 0"},
      {"ERROR among the statuses", ServerHasStatus({"ERROR"}), "ERROR", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.id = "s-1";
    s.status = c.status;
    s.task_state = c.task_state;
    // Each case is checked after a successful read, with an empty error.
    auto [done, err] = c.predicate(&s, core::Error());
    EXPECT_EQ(done, c.want_done);
    EXPECT_EQ(err.text(), c.want_error);
  }

  // A failed get: the deletion predicate takes a 404 for done; every other error ends a wait.
  const core::Error not_found = NewStatusError("GET", "u", 404, "");
  const core::Error unavailable = NewStatusError("GET", "u", 503, "");
  for (const Predicate& p :
       {Predicate(ServerCreationFinished), Predicate(ServerUnshelvingFinished), deletable}) {
    // For every predicate other than the deletion one, a failed read, 404 included, ends the wait
    // with that read's error.
    auto [done, err] = p(nullptr, not_found);
    EXPECT_TRUE(done);
    EXPECT_EQ(httperr::StatusOf(Cause(err)), 404);
  }
  // The deletion predicate finds the 404 beneath the wrapping and takes it as success, with no
  // error.
  auto [done, err] = ServerDeletionFinished(nullptr, core::Wrap(not_found, "failed to get"));
  EXPECT_TRUE(done);
  EXPECT_OK(err);
  // Any other failed read ends the deletion wait with its error.
  auto [done2, err2] = ServerDeletionFinished(nullptr, unavailable);
  EXPECT_TRUE(done2);
  EXPECT_EQ(httperr::StatusOf(Cause(err2)), 503);
}

TEST(ComputeRecordsTest, FaultTextsAndShelving) {
  struct Case {
    nova::Fault fault;
    std::string want;
  };
  // The text puts the message before the details, leaves out an empty one, and keeps a code of 0.
  for (const Case& c : std::vector<Case>{
           {{500, "", "", ""}, "server fault 500"},
           {{500, "", "m", ""}, "server fault 500: m"},
           {{404, "", "d", "m"}, "server fault 404: m: d"},
           {{0, "", "d", ""}, "server fault 0: d"},
       }) {
    Server s;
    s.fault = c.fault;
    EXPECT_EQ(s.FaultAsError().text(), c.want);
  }
  // Both shelved statuses count as shelved and may not be shelved again. ACTIVE, PAUSED, SHUTOFF
  // and SUSPENDED may be shelved. Statuses are compared case by case, so lowercase "shutoff" is
  // neither.
  for (const auto& [status, shelved, may_shelve] :
       std::vector<std::tuple<std::string, bool, bool>>{{"SHELVED", true, false},
                                                        {"SHELVED_OFFLOADED", true, false},
                                                        {"ACTIVE", false, true},
                                                        {"PAUSED", false, true},
                                                        {"SHUTOFF", false, true},
                                                        {"SUSPENDED", false, true},
                                                        {"shutoff", false, false},
                                                        {"BUILD", false, false}}) {
    Server s;
    s.status = status;
    EXPECT_EQ(s.IsShelved(), shelved) << status;
    EXPECT_EQ(s.StatusAllowsShelving(), may_shelve) << status;
  }
}

TEST(ComputeRecordsTest, ServerListQuery) {
  // Empty options give no query string, not even a "?".
  EXPECT_EQ(ServerListOpts{}.ToServerListQuery(), "");
  ServerListOpts o;
  o.changes_since = "2024-01-01T00:00:00Z";
  o.name = "^vm-[0-9]+$";
  o.limit = 0;
  o.all_tenants = true;
  o.tags_any = "a,b";
  o.not_tags = "c";
  o.tenant_id = "p-1";
  // Parameters are sorted by name and percent-encoded. A limit of 0 is left out.
  EXPECT_EQ(o.ToServerListQuery(),
            "?all_tenants=true&changes-since=2024-01-01T00%3A00%3A00Z&name=%5Evm-%5B0-9%5D%2B%24"
            "&not-tags=c&tags-any=a%2Cb&tenant_id=p-1");
  o = {};
  o.limit = 50;
  o.marker = "m";
  // A limit above zero and a marker are both sent.
  EXPECT_EQ(o.ToServerListQuery(), "?limit=50&marker=m");
}

TEST(ComputeRecordsTest, CreateBodyWithBlockDevices) {
  auto base = std::make_shared<nova::ServerCreateOpts>();
  base->name = "va";
  base->flavor_ref = "fl-1";
  base->security_groups = {"default"};
  base->metadata = {{"k", "v"}};
  base->config_drive = true;
  base->tags = {"t"};
  ServerOptsBlockDeviceExt boot;
  boot.source_type = "image";
  boot.uuid = "img-1";
  boot.destination_type = "volume";
  boot.volume_size = 20;
  boot.delete_on_termination = true;
  boot.qk_extra.image_hw_firmware_type = "uefi";
  boot.qk_extra.linked_clone = "true";
  ServerOptsBlockDeviceExt data;
  data.source_type = "blank";
  data.boot_index = -1;
  // Every device takes the base options and goes out in block_device_mapping_v2. Security group
  // names become {"name": ...} objects.
  auto body = ServerCreateOptsExtender::WithBlockDevicesExt(base, {boot, data}).ToServerCreateMap();
  ASSERT_OK(body);
  // A device without a boot_index is sent with 0. delete_on_termination is always written, false
  // by default. qk_extra is copied into the device entry.
  EXPECT_EQ(*body, json::parse(R"({"server":{"name":"va","flavorRef":"fl-1",
      "security_groups":[{"name":"default"}],"metadata":{"k":"v"},"config_drive":true,
      "tags":["t"],"block_device_mapping_v2":[
        {"source_type":"image","uuid":"img-1","boot_index":0,"delete_on_termination":true,
         "destination_type":"volume","volume_size":20,
         "qk_extra":{"image_hw_firmware_type":"uefi","linked_clone":"true"}},
        {"source_type":"blank","boot_index":-1,"delete_on_termination":false}]}})"));

  ServerOptsBlockDeviceExt no_source;
  // A device without a source_type fails the body, and the error names that field.
  EXPECT_THAT(ServerCreateOptsExtender::WithBlockDevicesExt(base, {no_source}).ToServerCreateMap(),
              tmtest::ErrorHasText("source_type"));
  auto nameless = std::make_shared<nova::ServerCreateOpts>();
  nameless->flavor_ref = "fl-1";
  // The base options need a name even when block devices are added.
  EXPECT_THAT(ServerCreateOptsExtender::WithBlockDevicesExt(nameless, {boot}).ToServerCreateMap(),
              tmtest::ErrorHasText("no name"));
}

}  // namespace
}  // namespace sdi
