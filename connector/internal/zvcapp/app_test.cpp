/*
 * Runs the composed application against a temporary database, a fake cluster and loopback
 * listeners on port 0, and learns the ports each server picked from its start record in the
 * captured logs. FakeEnv supplies the configuration, build identity and metrics registrar that the
 * units read. WaitFor polls the logs, PortOf parses a port and Get sends one raw request. The
 * tests check the readiness and metrics answers, the top-down stop, a start that fails on a shared
 * address, and the panic observer.
 */
#include "connector/internal/zvcapp/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/context/recoveryctx/recoveryctx.h"
#include "pkg/http/server/listener.h"
#include "pkg/logcore/context.h"
#include "testing/clusterfake/cluster.h"
#include "testing/clusterfake/config_section.h"
#include "testing/error_matchers.h"
#include "testing/httpfake/raw_client.h"
#include "testing/log_capture.h"
#include "testing/pg/temp_database.h"
#include "testing/temp_dir.h"

namespace zvcapp {
namespace {

using namespace std::chrono_literals;

// The temporary directory lives as long as the environment, so the control socket path under it
// stays valid while the units run.
class FakeEnv final : public unitenv::Env {
 public:
  FakeEnv(std::string metrics_addr, std::string health_addr, logcore::Logger log)
      : registrar_(log, "connector", std::make_shared<scribe::Registry>()) {
    cfg_.metrics.namespace_ = "connector";
    cfg_.metrics.http.address = std::move(metrics_addr);
    cfg_.health.http.address = std::move(health_addr);
    cfg_.connector_ctl.socket = dir_.path() + "/run/connector.sock";
  }
  // Points the root unit at a database of the test server.
  void UseDatabase(const database::Options& db) {
    cfg_.database.host = db.host;
    cfg_.database.port = db.port;
    cfg_.database.username = db.username;
    cfg_.database.name = db.name;
  }
  // Points the root unit at a cluster.
  void UseCluster(const clusterfake::ClusterConfig& c) {
    cfg_.zarn_velt_cluster = clusterfake::ConfigSection(c);
  }
  const config::Config& Config() const override { return cfg_; }
  std::string ErrorDomain() const override { return "ZarnVeltConnector"; }
  exe::Info ExeInfo() const override {
    return {"tethermill", "1.44.0", "924", "2026-07-16T10:31:27Z", "abc", ""};
  }
  const scribe::Registrar& Registrar() const override { return registrar_; }

 private:
  tmtest::TempDir dir_;
  config::Config cfg_;
  scribe::Registrar registrar_;
};

// The port from an "address" field such as "127.0.0.1:41234".
int PortOf(const logcore::Record& r) {
  auto addr = tmtest::LogCapture::FieldJSON(r, "address").value_or("");
  auto colon = addr.rfind(':');
  // The field arrives JSON-quoted, so the trailing quote is dropped as well: for the quoted value
  // ending in ":41234" (17 characters, colon at index 10), substr(11, 5) yields 41234.
  return std::stoi(addr.substr(colon + 1, addr.size() - colon - 2));
}

std::optional<logcore::Record> WaitFor(const tmtest::LogCapture& logs, const std::string& msg) {
  // Polls up to 500 times, 10 ms apart, which is about five seconds, before giving up with
  // nullopt.
  for (int i = 0; i < 500; ++i) {
    if (auto r = logs.Find(msg)) return r;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

httpfake::RawResponse Get(int port, const std::string& method, const std::string& target) {
  auto c = httpfake::RawClient::ConnectTcp(port);
  EXPECT_OK(c);
  // A failed connection or read is recorded as a test failure and answered with an empty response,
  // so the callers' status checks fail instead of crashing.
  if (!c.ok()) return {};
  c->SendRequest(method, target);
  auto r = c->ReadResponse();
  EXPECT_OK(r);
  return r.ok() ? *r : httpfake::RawResponse{};
}

TEST(AppTest, ServesReadinessAndMetricsAndStopsTopDown) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  auto db = tmtest::TempDatabase::Create();
  ASSERT_OK(db);
  tmtest::LogCapture logs(logcore::Level::kInfo);
  // With port 0 each server picks a free port, and the chosen one is read back from its start
  // record.
  auto env = std::make_shared<FakeEnv>("127.0.0.1:0", "127.0.0.1:0", logs.logger());
  env->UseDatabase((*db)->Options());
  clusterfake::Cluster cluster;
  env->UseCluster(cluster.Config());
  auto [ctx, cancel] =
      core::WithCancel(logcore::WithLogger(core::Context::Background(), logs.logger()));
  auto built = NewFactory({env})(ctx);
  ASSERT_OK(built);
  core::Error result = core::New("not run");
  // The job runs on its own thread until cancel is called; result is read only after the join.
  std::thread t([&, ctx = ctx] { result = built->job(ctx); });

  auto health = WaitFor(logs, "health server started");
  auto metrics = WaitFor(logs, "metrics server started");
  ASSERT_TRUE(health && metrics);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*metrics, "namespace"), "\"connector\"");
  EXPECT_EQ(health->fields.size(), 1u) << "the health server logs its address only";
  int hport = PortOf(*health), mport = PortOf(*metrics);

  auto ready = Get(hport, "GET", "/readiness");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "");
  // Readiness answers only GET on its exact path.
  EXPECT_NE(Get(hport, "POST", "/readiness").status, 200);
  EXPECT_NE(Get(hport, "GET", "/other").status, 200);

  // The metrics server answers on any path, query strings included.
  for (const char* path : {"/metrics", "/", "/anything?x=1"}) {
    auto m = Get(mport, "GET", path);
    EXPECT_EQ(m.status, 200) << path;
    EXPECT_NE(
        m.body.find("connector_info{build_date=\"2026-07-16T10:31:27Z\",version=\"1.44.0-924\"} 1"),
        std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find("connector_health{version=\"1.44.0-924\"} 1"), std::string::npos);
    EXPECT_NE(m.body.find("process_resident_memory_bytes"), std::string::npos);
  }

  // Cancelling the caller's context reaches only the top unit, and the others stop one by one
  // below it, so the log statistics' "stopped" is the last message.
  cancel();
  t.join();
  EXPECT_OK(result);
  EXPECT_OK(built->closer());
  auto msgs = logs.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(logs.Find("started")) << "the log statistics ran";
  EXPECT_EQ(msgs.back(), "stopped");
  // The closers removed the process collectors and closed the listeners.
  EXPECT_TRUE(env->Registrar().Gatherer()->Collect().empty());
  EXPECT_FALSE(httpfake::RawClient::ConnectTcp(hport).ok());
}

TEST(AppTest, SameAddressForBothServersFailsTheStart) {
  int port;
  {
    // The probe frees its port when it leaves scope, leaving an address that is most likely free
    // when both servers try it.
    auto probe = server::ListenTcp("127.0.0.1:0");
    ASSERT_OK(probe);
    port = probe->port();
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  tmtest::LogCapture logs;
  // Only the factory runs here and no job is started. The metrics factory sits below health and
  // binds first, so health's listen fails.
  auto built = NewFactory({std::make_shared<FakeEnv>(addr, addr, logs.logger())})(
      logcore::WithLogger(core::Context::Background(), logs.logger()));
  ASSERT_THAT(built, tmtest::ErrorTextIs(
                         ::testing::StartsWith("health: failed to listen on " + addr + ": ")));
  EXPECT_THAT(built, tmtest::ErrorHasText("in use"));
  // No job started, and the metrics listener is closed again.
  EXPECT_FALSE(logs.Find("started"));
  // Binding the address again succeeds only if the metrics listener was released after the
  // failure.
  auto again = server::ListenTcp(addr);
  EXPECT_OK(again);
}

TEST(AppTest, PanicObserverLogsThePanic) {
  tmtest::LogCapture logs;
  auto ctx = WithPanicLogging(logcore::WithLogger(core::Context::Background(), logs.logger()));
  // Notify calls the observer directly with an exception pointer and a stack text, so no real
  // panic is needed.
  recoveryctx::Notify(ctx,
                      {std::make_exception_ptr(std::runtime_error("boom")), "main\n\tx.cpp:1"});
  auto rec = logs.Find("panic recovered");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, logcore::Level::kError);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "reason"), "\"boom\"");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "stack"), "\"main\\n\\tx.cpp:1\"");
}

}  // namespace
}  // namespace zvcapp
