/*
 * Exercises setupZarnVelt against fake Keystone, panel and Prometheus servers that share one fake
 * clock, so back-offs and time-outs pass without real waiting. The fixture fills the cluster
 * config from the fakes, records each close of a successful setup and runs them at teardown. Probe
 * routes a Keystone path and sends one GET through a service facade, so a test can read the
 * headers as sent. The tests cover the single domain-scoped login, microversion headers, a scoped
 * re-login, endpoint choice, start failures and their password masking, and the panel's lazy login
 * with its repeat limits.
 */
#include "connector/internal/unit/rootunit/setup_zarn_velt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "pkg/scribe/registrar.h"
#include "testing/clusterfake/domain_admin_grant.h"
#include "testing/clusterfake/keystone.h"
#include "testing/clusterfake/keystone_resources.h"
#include "testing/clusterfake/panel_fake.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"

namespace rootunit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Only the config and the registrar carry state; the executable info is empty.
class TestEnv final : public unitenv::Env {
 public:
  const config::Config& Config() const override { return cfg; }
  std::string ErrorDomain() const override { return "ZarnVeltConnector"; }
  exe::Info ExeInfo() const override { return {}; }
  const scribe::Registrar& Registrar() const override { return registrar; }

  config::Config cfg;
  scribe::Registrar registrar{std::nullopt, "", std::make_shared<scribe::Registry>()};
};

// A cluster of fakes: Keystone (with compute and block storage in its catalog) and the panel
// share the cluster user; Prometheus answers queries. Every wait runs on the fake clock.
class ClusterSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A year-long token life keeps tokens from expiring while the tests advance the clock by up to
    // hours.
    keystone.SetTokenLife(24h * 365);
    keystone.AddService("compute", "nova", "/compute/v2.1");
    keystone.AddService("volumev3", "cinder", "/volume/v3");
    // The panel accepts the same name and password as the Keystone user.
    panel.SetUser({user.name, user.password});
    prom_server.On("GET", "/api/v1/query",
                   httpfake::Reply::Json(
                       200, R"({"status":"success","data":{"resultType":"vector","result":[]}})"));
    config::ZarnVeltClusterConfig& c = env.cfg.zarn_velt_cluster;
    c.address = keystone.AuthURL();
    c.username = user.name;
    c.password = core::Secret(user.password);
    c.domain_id = user.domain_id;
    // Neither setupOpenstack nor setupZarnVelt reads these two fields.
    c.domain_name = "not-used";
    c.project_name = "not-used";
    c.prometheus_address = prom_server.Url() + "/";
    c.webcp_address = panel.Url();
  }
  void TearDown() override {
    // Closes every client made by a successful SetupHub, so none of them outlives the fakes it
    // talks to.
    for (auto& c : closers) c();
  }

  core::Result<ZarnVeltSetup> SetupHub() {
    auto r = setupZarnVelt(ctx, env, metrics, hcb);
    // Only a successful setup has a close to record.
    if (r.ok()) closers.push_back(r->close);
    return r;
  }

  // A GET through `facade` of a resource that Keystone serves at `path`; the request as sent.
  httpfake::Recorded Probe(const sdi::Facade& facade, const std::string& path) {
    // insert().second is true only the first time, so a path is routed once even when it is probed
    // again.
    if (routed.insert(path).second) {
      keystone.Route("GET", path, [](server::Request&) {
        return clusterfake::Keystone::Json(200, json::object());
      });
    }
    // Example: "/compute/v2.1/servers/r1" gives "/compute/v2.1/servers", whose last segment
    // "servers" together with "r1" forms the call.
    const std::string collection = path.substr(0, path.rfind('/'));
    EXPECT_OK(facade.holder().Do(ctx, "probe", [&](const sdi::ServiceClient& sc) {
      return sc.Do(sdi::Call::Get({collection.substr(collection.rfind('/') + 1), "r1"})).error();
    }));
    auto sent = os_server.Requests("GET", path);
    // Throwing here makes a request that never arrived fail loudly instead of returning an empty
    // record.
    if (sent.empty()) throw std::logic_error("no request to " + path);
    return sent.back();
  }

  // Members initialize in declaration order. The clock and the servers come before the fakes and
  // the builder that take their addresses.
  clocking::FakeClock clock;
  httpfake::Server os_server;
  clusterfake::Keystone keystone{os_server, &clock};
  clusterfake::Keystone::User user;
  httpfake::Server panel_server;
  clusterfake::Panel panel{panel_server};
  httpfake::Server prom_server;
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  TestEnv env;
  std::shared_ptr<httpcl::Metrics> metrics = httpcl::NewMetrics();
  httpcx::ClientBuilder hcb =
      zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/1.44.0+924", &clock);
  std::vector<sdi::CloseFunc> closers;
  std::set<std::string> routed;
};

// Runs `call` on its own thread and lets every wait of it elapse: the clock moves by `step`
// whenever more than `base` timers are pending.
void DriveAbove(clocking::FakeClock& clock, size_t base, clocking::Duration step,
                const std::function<void()>& call) {
  // The caller's thread reads `done` while the runner thread writes it, so it must be atomic.
  std::atomic<bool> done{false};
  std::thread runner([&] {
    call();
    done = true;
  });
  while (!done) {
    // Only timers beyond `base` count. Timers that already existed, such as those of the OpenStack
    // client, never move the clock by themselves.
    if (clock.Pending() > base) {
      clock.Advance(step);
    } else {
      // Gives the runner time to register its next timer without spinning the loop.
      std::this_thread::sleep_for(1ms);
    }
  }
  runner.join();
}

TEST_F(ClusterSetupTest, LogsInOnceWithTheDomainScopeAndLeavesThePanelAlone) {
  auto s = SetupHub();
  ASSERT_OK(s);
  // A single token request shows that setup logged in exactly once.
  ASSERT_EQ(keystone.TokenRequests(), 1u);
  json auth = json::parse(keystone.TokenRequestBodies()[0])["auth"];
  // The scope is the fake user's domain taken from the config, not a project.
  EXPECT_EQ(auth["scope"], json::parse(R"({"domain":{"id":"d-default"}})"));
  const json& pw_user = auth["identity"]["password"]["user"];
  EXPECT_EQ(pw_user["name"], user.name);
  EXPECT_EQ(pw_user["domain"], json::parse(R"({"id":"d-default"})"));
  EXPECT_EQ(os_server.Requests("POST", "/v3/auth/tokens")[0].headers.Get("User-Agent"),
            "tethermill/1.44.0+924");

  EXPECT_EQ(panel_server.Requests().size(), 0u) << "the panel is contacted on first use only";
  EXPECT_EQ(prom_server.Requests().size(), 0u);
  (void)s->hub->WebCP();
  (void)s->hub->Prometheus();
  EXPECT_EQ(panel_server.Requests().size(), 0u) << "making the clients sends nothing";

  // Prometheus is first contacted by this query.
  auto q = s->hub->Prometheus().Query("up").Get(ctx);
  ASSERT_OK(q);
  EXPECT_EQ(prom_server.Requests("GET", "/api/v1/query").size(), 1u);
}

TEST_F(ClusterSetupTest, ComputeAndBlockStorageCarryTheirMicroversions) {
  auto s = SetupHub();
  ASSERT_OK(s);
  std::shared_ptr<openstack::Hub> os = s->hub->Openstack();
  // The version headers carry the microversions fixed in setupOpenstack.
  EXPECT_EQ(Probe(os->Nova(), "/compute/v2.1/servers/r1").headers.Get("OpenStack-API-Version"),
            "compute 2.70");
  EXPECT_EQ(Probe(os->Cinder(), "/volume/v3/volumes/r1").headers.Get("OpenStack-API-Version"),
            "volume 3.45");
  // Openstack() returns the same shared pointer on each call.
  EXPECT_EQ(s->hub->Openstack(), os) << "always the same OpenStack hub";
}

TEST_F(ClusterSetupTest, ScopedHubLogsInAgainAsTheSameUserForTheScope) {
  // The project and the domain role give Keystone a project the user may scope to.
  clusterfake::KeystoneResources res{keystone};
  // A project of the user's domain, where the user holds the role the bootstrap gives it.
  res.Add("projects", {{"id", "p1"}, {"name", "tenant"}, {"domain_id", user.domain_id}});
  clusterfake::GrantDomainAdmin(res, user.domain_id, user.id,
                                res.Add("roles", {{"name", "admin"}}));
  auto s = SetupHub();
  ASSERT_OK(s);
  sdi::Scope project;
  project.project_id = "p1";
  auto scoped = s->hub->Openstack()->Scoped(ctx, project);
  ASSERT_OK(scoped);
  // The scoped client is closed at once because only its login and its headers are checked.
  scoped->close();
  // The second token request is the scoped login.
  ASSERT_EQ(keystone.TokenRequests(), 2u);
  json auth = json::parse(keystone.TokenRequestBodies()[1])["auth"];
  EXPECT_EQ(auth["scope"], json::parse(R"({"project":{"id":"p1"}})"));
  EXPECT_EQ(auth["identity"]["password"]["user"]["name"], user.name);
  EXPECT_EQ(auth["identity"]["password"]["user"]["domain"], json::parse(R"({"id":"d-default"})"));
  // The scoped hub asks the same microversions.
  EXPECT_EQ(
      Probe(scoped->hub->Nova(), "/compute/v2.1/servers/r1").headers.Get("OpenStack-API-Version"),
      "compute 2.70");
}

// The fake catalog tells the interfaces apart by host, so the Host header shows which one the
// client picked.
TEST_F(ClusterSetupTest, EndpointInterfaceFollowsTheSwitch) {
  struct Case {
    bool public_endpoint;
    std::string host;
  } cases[] = {
      {false, "127.0.0.1"},  // the catalog's internal endpoints
      {true, "localhost"},   // its public ones
  };
  for (const Case& c : cases) {
    env.cfg.testing.openstack_public_endpoint = c.public_endpoint;
    // Each case does a fresh setup, and both closes are recorded for teardown.
    auto s = SetupHub();
    ASSERT_OK(s);
    auto sent = Probe(s->hub->Openstack()->Nova(), "/compute/v2.1/servers/r1");
    EXPECT_EQ(sent.headers.Get("Host"), c.host + ":" + std::to_string(os_server.Port()))
        << c.public_endpoint;
  }
}

TEST_F(ClusterSetupTest, StartFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(config::ZarnVeltClusterConfig&)> edit;
    std::string want_prefix;
    size_t want_logins;
  } cases[] = {
      {"prometheus address without scheme or leading slash",
       [](auto& c) { c.prometheus_address = "prom.local/api"; },
       "failed to parse prometheus address \"prom.local/api\": ", 0},
      {"bad panel address", [](auto& c) { c.webcp_address = "panel host"; },
       "failed to parse webcp address \"panel host\": ", 0},
      {"bad identity address", [](auto& c) { c.address = "kpx:5000/v3"; },
       "failed to parse openstack auth url \"kpx:5000/v3\": ", 0},
      // Addresses are read whole at start: a broken host or port ends the start with the
      // key's message before any request.
      {"prometheus host with an unclosed bracket",
       [](auto& c) { c.prometheus_address = "http://[::1/x"; },
       "failed to parse prometheus address \"http://[::1/x\": failed to parse URL "
       "\"http://[::1/x\": missing ']' in host",
       0},
      {"panel port -1", [](auto& c) { c.webcp_address = "http://panel:-1/api"; },
       "failed to parse webcp address \"http://panel:-1/api\": failed to parse URL "
       "\"http://panel:-1/api\": invalid port \":-1\" after host",
       0},
      {"identity port 65536", [](auto& c) { c.address = "http://kpx:65536/v3"; },
       "failed to parse openstack auth url \"http://kpx:65536/v3\": port 65536 is not within 1 "
       "to 65535",
       0},
      {"identity port abc", [](auto& c) { c.address = "http://kpx:abc/v3"; },
       "failed to parse openstack auth url \"http://kpx:abc/v3\": failed to parse URL "
       "\"http://kpx:abc/v3\": invalid port \":abc\" after host",
       0},
      {"identity port 0", [](auto& c) { c.address = "http://kpx:0/v3"; },
       "failed to parse openstack auth url \"http://kpx:0/v3\": port 0 is not within 1 to 65535",
       0},
      {"identity host with an unclosed bracket", [](auto& c) { c.address = "http://[::1"; },
       "failed to parse openstack auth url \"http://[::1\": failed to parse URL \"http://[::1\": "
       "missing ']' in host",
       0},
      // The password of a malformed address is masked in every quote of it (the start prints
      // this error on standard error).
      {"prometheus address with a password",
       [](auto& c) { c.prometheus_address = "http://u:pw@[::1/x"; },
       "failed to parse prometheus address \"http://u:xxxxx@[::1/x\": failed to parse URL "
       "\"http://u:xxxxx@[::1/x\": missing ']' in host",
       0},
      {"panel address with a password", [](auto& c) { c.webcp_address = "http://u:pw@[::1/api"; },
       "failed to parse webcp address \"http://u:xxxxx@[::1/api\": failed to parse URL "
       "\"http://u:xxxxx@[::1/api\": missing ']' in host",
       0},
      {"identity address with a password", [](auto& c) { c.address = "http://u:pw@[::1/v3"; },
       "failed to parse openstack auth url \"http://u:xxxxx@[::1/v3\": failed to parse URL "
       "\"http://u:xxxxx@[::1/v3\": missing ']' in host",
       0},
      {"identity address without host", [](auto& c) { c.address = "http:///v3"; },
       "failed to parse openstack auth url \"http:///v3\": missing host", 0},
      {"identity address as a path", [](auto& c) { c.address = "/v3"; },
       "failed to parse openstack auth url \"/v3\": an absolute http or https URL is required", 0},
      {"identity address of another scheme", [](auto& c) { c.address = "ftp://kpx/v3"; },
       "failed to parse openstack auth url \"ftp://kpx/v3\": unsupported scheme \"ftp\": want "
       "http or https",
       0},
      // A refused login (401) is not repeated: one token request, at once.
      {"wrong password", [](auto& c) { c.password = core::Secret("wrong-secret"); },
       "failed to authenticate with zarn velt cluster: ", 1},
      {"identity service unreachable", [](auto& c) { c.address = "http://127.0.0.1:1/v3"; },
       "failed to authenticate with zarn velt cluster: ", 0},
  };
  // Each case starts from the good config, so edits from earlier cases do not pile up.
  const config::ZarnVeltClusterConfig good = env.cfg.zarn_velt_cluster;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.cfg.zarn_velt_cluster = good;
    c.edit(env.cfg.zarn_velt_cluster);
    // Counting from this point isolates each case's logins from the ones before it.
    const size_t before = keystone.TokenRequests();
    auto s = SetupHub();
    ASSERT_THAT(s, tmtest::ErrorTextIs(::testing::StartsWith(c.want_prefix)));
    // Neither password may appear in any error text, whether or not the address was masked.
    EXPECT_THAT(s, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr("wrong-secret"))));
    EXPECT_THAT(s, tmtest::ErrorTextIs(::testing::Not(::testing::HasSubstr(user.password))));
    // An unreachable identity service counts no login because nothing reaches the fake, while the
    // wrong password counts exactly one.
    EXPECT_EQ(keystone.TokenRequests() - before, c.want_logins);
  }
  // The log of every case is also free of the wrong password.
  EXPECT_EQ(logs.Text().find("wrong-secret"), std::string::npos);
  // No failed start ever contacts the panel.
  EXPECT_EQ(panel.Logins(), 0u);
}

TEST_F(ClusterSetupTest, PanelDownDoesNotStopTheStartButFailsItsFirstRequest) {
  env.cfg.zarn_velt_cluster.webcp_address = "http://127.0.0.1:1/";
  // No retries of the request and no overall limit: every pending timer above the OpenStack
  // client's is a back-off of the login series.
  hcb = hcb.WithNoRepeat().WithTimeout(0s);
  auto s = SetupHub();
  ASSERT_OK(s);
  core::Error err;
  // `base` is the count right after setup, so only timers added by the panel call move the clock,
  // 30 s at a time.
  DriveAbove(clock, clock.Pending(), 30s,
             [&] { err = s->hub->WebCP().Clusters().Get(ctx).error(); });
  EXPECT_THAT(err, tmtest::ErrorHasText("login request failed"));
}

TEST_F(ClusterSetupTest, WithOpenstackLogsInToThePanelAnew) {
  panel.Route("GET", "/api/v2/clusters/", [](server::Request&) {
    return clusterfake::Panel::Json(200, json::parse(R"({"data":[]})"));
  });
  auto s = SetupHub();
  ASSERT_OK(s);
  // Two calls and one login: the hub's panel client keeps its session.
  ASSERT_OK(s->hub->WebCP().Clusters().Get(ctx));
  ASSERT_OK(s->hub->WebCP().Clusters().Get(ctx));
  EXPECT_EQ(panel.Logins(), 1u);

  // WithOpenstack gives a hub whose panel client comes from a new constructor call.
  std::shared_ptr<zarnvelt::Hub> other = s->hub->WithOpenstack(s->hub->Openstack());
  ASSERT_OK(other->WebCP().Clusters().Get(ctx));
  EXPECT_EQ(panel.Logins(), 2u) << "a panel client and session of its own";
  ASSERT_OK(s->hub->WebCP().Clusters().Get(ctx));
  EXPECT_EQ(panel.Logins(), 2u) << "the first hub keeps its session";
  const auto sessions = panel.Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  auto calls = panel_server.Requests("GET", "/api/v2/clusters/");
  // The last clusters request is the first hub's, so its cookie must carry the first session.
  EXPECT_NE(calls.back().headers.Get("Cookie").find(sessions[0]), std::string::npos);
}

TEST_F(ClusterSetupTest, RefusedPanelLoginIsTriedTenTimesInAll) {
  // The shared builder repeats a failed request up to 10 times; a login that the panel refuses
  // must not start a new series of 10 with each of them. Without activity time-outs and the
  // overall limit, every pending timer is a back-off.
  auto repeat = std::make_shared<mwrepeat::Options>(*hcb.repeat_options());
  repeat->timeout_func = [](const httpc::Request&) {
    return mwrepeat::DurationGenerator([] { return mwrepeat::Duration(0); });
  };
  hcb = hcb.WithRepeatOptions(repeat).WithTimeout(0s);
  // The panel now expects another password, so every login with the configured one gets a 401.
  panel.SetUser({user.name, "another-password"});
  auto s = SetupHub();
  ASSERT_OK(s);
  core::Error err;
  DriveAbove(clock, clock.Pending(), 30s,
             [&] { err = s->hub->WebCP().Clusters().Get(ctx).error(); });
  EXPECT_THAT(err, tmtest::ErrorHasText("login failed with status 401"));
  // Exactly ten logins in all, not ten for each repeat of the API request.
  EXPECT_EQ(panel.Logins(), 10u);
  for (const std::string& body : panel.LoginBodies()) {
    // Every login sends the configured cluster password, not the panel's.
    EXPECT_EQ(json::parse(body)["password"], user.password);
  }
  const std::string log = logs.Text();
  EXPECT_EQ(log.find(user.password), std::string::npos) << "no login body in the log";
}

TEST_F(ClusterSetupTest, LoginSeriesIsNotCutByTheTryTimeOut) {
  // The first login hangs past the API try's activity time-out (60 s), then fails; the series
  // goes on with its second attempt within the same try. A plain server plays the panel, for
  // the hanging answer.
  std::mutex mu;
  std::condition_variable cv;
  // The handler sets `entered` when the first login arrives and waits for `release` before
  // answering.
  bool entered = false, release = false;
  auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  httpfake::Server hanging_panel;
  // The guard releases the handler on any exit, including a failed ASSERT, so the server thread
  // never stays blocked.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } let_go_at_end{let_go};
  // Replies are used in order: the first login hangs and then gets a 503, and the second gets a
  // session cookie.
  hanging_panel.On("POST", "/api/v2/login",
                   {httpfake::Reply::Raw([&](int fd) {
                      std::unique_lock lock(mu);
                      entered = true;
                      cv.notify_all();
                      cv.wait(lock, [&] { return release; });
                      const std::string answer =
                          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";
                      (void)!::write(fd, answer.data(), answer.size());
                    }),
                    httpfake::Reply::Status(200).Header("Set-Cookie", "session0=s1; Path=/")});
  hanging_panel.On("GET", "/api/v2/clusters/", httpfake::Reply::Json(200, R"({"data":[]})"));
  env.cfg.zarn_velt_cluster.webcp_address = hanging_panel.Url() + "/";
  auto s = SetupHub();
  ASSERT_OK(s);
  // Timers that already exist after setup belong to other clients and are left out of the counts
  // below.
  const size_t base = clock.Pending();

  core::Error err;
  // The call runs on its own thread because it blocks inside the hanging login.
  std::thread call([&] { err = s->hub->WebCP().Clusters().Get(ctx).error(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  // The overall limits of the API call and of the login call; the try's time-out is held.
  EXPECT_EQ(clock.Pending(), base + 1);
  // Passing 100 s goes beyond the 60 s activity time-out, which the call must outlast.
  clock.Advance(100s);
  let_go();
  // The 503 is logged before the series waits (at most 1 s) for its second attempt.
  for (int i = 0; i < 10000 && !logs.Find("attempt to issue token failed"); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  if (logs.Find("attempt to issue token failed")) {
    // Waits until the back-off is registered, then 1 s fires it whatever its length.
    clock.BlockUntil(base + 2);  // the call's overall limit and the back-off
    clock.Advance(1s);
  } else {
    ADD_FAILURE() << "the first login did not fail: " << logs.Text();
    // Moves the clock far ahead so the call still ends and the join cannot hang.
    clock.Advance(2h);
  }
  call.join();
  EXPECT_OK(err);
  // Two logins in all, the hanging one and the one that succeeded, and the API request sent only
  // once.
  EXPECT_EQ(hanging_panel.Requests("POST", "/api/v2/login").size(), 2u);
  EXPECT_EQ(hanging_panel.Requests("GET", "/api/v2/clusters/").size(), 1u);
  // The API try itself was never repeated, since the login series recovered within it.
  EXPECT_FALSE(logs.Find("request will be retried")) << logs.Text();
  EXPECT_FALSE(logs.Find("attempt to issue token interrupted"));
}

}  // namespace
}  // namespace rootunit
