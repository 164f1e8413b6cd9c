// The daemon as a process: start, readiness, metrics, signals and exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "pkg/encryption/encryption.h"
#include "pkg/http/server/listener.h"
#include "testing/clusterfake/cluster.h"
#include "testing/error_matchers.h"
#include "testing/example_config.h"
#include "testing/httpfake/fake_server.h"
#include "testing/httpfake/raw_client.h"
#include "testing/pg/temp_database.h"
#include "testing/process.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// A port for a daemon that a test starts, free when picked. It is drawn below the kernel's
// ephemeral range (32768 and up by default): a port the kernel handed out for ":0" would be free
// again once released here, and another test's listener or outgoing connection could take it
// before the daemon binds it.
int FreePort() {
  static std::mt19937 pick{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> port(20000, 32767);
  for (int i = 0; i < 100; ++i) {
    const int p = port(pick);
    if (server::ListenTcp("127.0.0.1:" + std::to_string(p)).ok()) return p;
  }
  auto l = server::ListenTcp("127.0.0.1:0");
  return l.ok() ? l->port() : 0;
}

// The example configuration with standard-output logging at `level` and the given monitoring
// addresses; the health server's header time-out is long so that a half-sent request keeps a
// graceful stop waiting.
class Config {
 public:
  // `db`: the database settings to use (a fresh test database when absent). The cluster is a
  // fake cluster of its own, whose section `edit_cluster` may change.
  Config(const std::string& metrics, const std::string& health, const std::string& level = "info",
         std::optional<database::Options> db = std::nullopt,
         const std::function<void(clusterfake::ClusterConfig&)>& edit_cluster = {}) {
    if (!db) {
      auto temp = tmtest::TempDatabase::Create();
      if (!temp.ok()) {
        ADD_FAILURE() << temp.error().text();
      } else {
        temp_db_ = std::move(*temp);
        db = temp_db_->Options();
      }
    }
    std::string tmpl = ::testing::TempDir() + "tm-daemon-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
    std::string text = tmtest::ExampleConfigText();
    if (db) text = tmtest::WithDatabase(text, *db);
    clusterfake::ClusterConfig cluster = cluster_.Config();
    if (edit_cluster) edit_cluster(cluster);
    text = clusterfake::WithCluster(text, cluster);
    text = std::regex_replace(text, std::regex("\n  level: [^\n]*"), "\n  level: " + level);
    text = std::regex_replace(text, std::regex("\n  driver: [^\n]*"), "\n  driver: stdout");
    text = std::regex_replace(text, std::regex("address: 127\\.0\\.0\\.1:9090"),
                              "address: " + metrics);
    text =
        std::regex_replace(text, std::regex("address: 127\\.0\\.0\\.1:9091"), "address: " + health);
    text = std::regex_replace(text, std::regex("header: 5s"), "header: 60s");
    // Each daemon its own control socket, in the test's own directory.
    socket_ = dir_ + "/run/connector.sock";
    text = std::regex_replace(text, std::regex("\n  socket: [^\n]*"), "\n  socket: " + socket_);
    path_ = dir_ + "/config.yaml";
    std::ofstream(path_) << text;
  }
  ~Config() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }
  const std::string& socket() const { return socket_; }
  // Rewrites the file's text, for what the record cannot carry (bytes that are not UTF-8).
  void Rewrite(const std::function<std::string(std::string)>& edit) const {
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << edit(std::move(text));
  }
  tmtest::TempDatabase* db() const { return temp_db_.get(); }
  clusterfake::Cluster& cluster() const { return cluster_; }

 private:
  mutable clusterfake::Cluster cluster_;
  std::unique_ptr<tmtest::TempDatabase> temp_db_;
  std::string dir_, path_, socket_;
};

std::unique_ptr<tmtest::Process> Start(const Config& cfg) {
  auto p = tmtest::Process::Start(TM_BINARY_PATH, {.args = {"--config", cfg.path()}});
  if (!p.ok()) {
    ADD_FAILURE() << p.error().text();
    return nullptr;
  }
  return std::move(*p);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Daemon, ServesUntilSIGTERMThenExitsCleanly) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const int mport = FreePort(), hport = FreePort();
  Config cfg("127.0.0.1:" + std::to_string(mport), "127.0.0.1:" + std::to_string(hport));
  auto p = Start(cfg);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"health server started\"", 20s))
      << p->Stdout() << p->Stderr();
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", 20s));

  auto c = httpfake::RawClient::ConnectTcp(hport);
  ASSERT_OK(c);
  c->SendRequest("GET", "/readiness");
  auto ready = c->ReadResponse();
  ASSERT_OK(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "");

  auto m = httpfake::RawClient::ConnectTcp(mport);
  ASSERT_OK(m);
  m->SendRequest("GET", "/metrics");
  auto metrics = m->ReadResponse();
  ASSERT_OK(metrics);
  EXPECT_NE(metrics->body.find("zarn_velt_connector_info{build_date=\""), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("zarn_velt_connector_health{version=\""), std::string::npos);

  // The start logged in to the cluster's identity service once, scoped to the user's domain.
  EXPECT_EQ(cfg.cluster().LoginScopes(),
            std::vector<std::string>{R"({"domain":{"id":"d-default"}})"});

  // A hang-up and a user signal are logged and change nothing (by default they would end the
  // process at once).
  ASSERT_OK(p->Signal(SIGHUP));
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"signal\":\"hangup\"", 20s))
      << p->Stdout();
  ASSERT_OK(p->Signal(SIGUSR1));
  ASSERT_TRUE(
      p->WaitForOutput(tmtest::Stream::kStdout, "\"signal\":\"user defined signal 1\"", 20s))
      << p->Stdout();
  c = httpfake::RawClient::ConnectTcp(hport);
  ASSERT_OK(c);
  c->SendRequest("GET", "/readiness");
  ready = c->ReadResponse();
  ASSERT_OK(ready);
  EXPECT_EQ(ready->status, 200);

  ASSERT_OK(p->Signal(SIGTERM));
  auto status = p->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_EQ(cfg.cluster().InFlight(), 0u) << "no request to the cluster is left behind";

  auto lines = Lines(p->Stdout());
  ASSERT_FALSE(lines.empty());
  // Every line is one JSON record; "stopped" of the log statistics is the last one.
  for (const auto& l : lines) EXPECT_EQ(l.front(), '{') << l;
  EXPECT_NE(lines.back().find("\"msg\":\"stopped\""), std::string::npos) << p->Stdout();
  const std::string out = p->Stdout();
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\{"ts":"[^"]+","level":"warn","logger":"trap","msg":"terminating",)")))
      << out;
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex(
          R"("level":"info","msg":"started","caller":"[^"]+","exe-info":\{"name":"tethermill","version":"[^"]+","build":"[^"]+","date":"[^"]+"\}\})")))
      << out;
  EXPECT_EQ(out.find("\"msg\":\"stats\""), std::string::npos) << "debug records are not written";

  // `tethermill version` names the build with the project's declared version and the build
  // number, then branch, commit and date; the start record keeps that whole text, the build
  // gauges its first word (<version>-<build>), one series per build.
  auto version = tmtest::RunProcess(TM_BINARY_PATH, {.args = {"version"}});
  ASSERT_OK(version);
  const std::string prefix = "tethermill version ";
  ASSERT_EQ(version->out.rfind(prefix, 0), 0u) << version->out;
  ASSERT_EQ(version->out.back(), '\n');
  const std::string text =
      version->out.substr(prefix.size(), version->out.size() - prefix.size() - 1);
  const std::string label = text.substr(0, text.find(' '));
  std::ifstream top(std::string(TM_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch declared;
  const std::string top_text{std::istreambuf_iterator<char>(top), {}};
  ASSERT_TRUE(std::regex_search(
      top_text, declared, std::regex(R"(project\(tethermill VERSION ([0-9]+\.[0-9]+\.[0-9]+))")))
      << "the top CMakeLists.txt declares no version";
  EXPECT_EQ(label.substr(0, label.find('-')), declared.str(1))
      << "the build does not carry the declared version: " << text;
  EXPECT_TRUE(std::regex_match(label.substr(label.find('-') + 1), std::regex("[0-9]+"))) << text;
  EXPECT_NE(out.find(R"("exe-info":{"name":"tethermill","version":")" + text + "\""),
            std::string::npos)
      << text << "\n"
      << out;
  EXPECT_NE(
      metrics->body.find("zarn_velt_connector_info{build_date=\"" +
                         text.substr(text.rfind(' ') + 1) + "\",version=\"" + label + "\"} 1"),
      std::string::npos)
      << label << "\n"
      << metrics->body;
  EXPECT_NE(metrics->body.find("zarn_velt_connector_health{version=\"" + label + "\"} 1"),
            std::string::npos)
      << label << "\n"
      << metrics->body;
}

// Idle connections to the health port, more than the server holds, do not make readiness fail:
// every probe is answered 200.
TEST(Daemon, ReadinessAnsweredBesideManyIdleConnections) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const int hport = FreePort();
  Config cfg("127.0.0.1:" + std::to_string(FreePort()), "127.0.0.1:" + std::to_string(hport));
  auto p = Start(cfg);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", 30s))
      << p->Stdout() << p->Stderr();
  std::vector<httpfake::RawClient> idle;
  int failed = 0;
  for (int round = 0; round < 14; ++round) {
    for (int i = 0; i < 50; ++i) {
      auto c = httpfake::RawClient::ConnectTcp(hport);
      ASSERT_OK(c);
      idle.push_back(std::move(*c));
    }
    for (int probe = 0; probe < 4; ++probe) {
      auto c = httpfake::RawClient::ConnectTcp(hport);
      ASSERT_OK(c);
      c->SendRequest("GET", "/readiness");
      auto res = c->ReadResponse();
      failed += !res.ok() || res->status != 200;
    }
  }
  EXPECT_EQ(failed, 0) << "of 56 readiness probes beside up to 700 idle connections";
  ASSERT_OK(p->Signal(SIGTERM));
  auto status = p->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << p->Stderr();
}

// Standard output that nobody drains, or whose reader has gone, cannot keep the daemon from
// stopping: it stops on SIGTERM within the bound of its final flush (a few seconds), cleanly,
// through the normal way out (so its closers ran), instead of hanging in a write or dying of
// SIGPIPE.
TEST(Daemon, StdoutStalledOrGoneDoesNotHoldTheStop) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  struct Case {
    const char* name;
    bool reader_gone;
  };
  for (const Case& c : {Case{"reader stalled", false}, Case{"reader gone", true}}) {
    SCOPED_TRACE(c.name);
    Config cfg("127.0.0.1:" + std::to_string(FreePort()), "127.0.0.1:" + std::to_string(FreePort()),
               "debug");
    auto p = Start(cfg);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", 30s))
        << p->Stdout() << p->Stderr();
    if (c.reader_gone) {
      p->CloseStdout();
    } else {
      ASSERT_FALSE(p->StallStdout());
    }
    ASSERT_FALSE(p->Signal(SIGTERM));
    auto status = p->Wait(15s);
    ASSERT_TRUE(status) << "still running 15 s after SIGTERM";
    EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
    EXPECT_EQ(p->Stderr(), "");
  }
}

TEST(Daemon, ThirdInterruptExitsAtOnceWith130) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const int hport = FreePort();
  Config cfg("127.0.0.1:" + std::to_string(FreePort()), "127.0.0.1:" + std::to_string(hport));
  auto p = Start(cfg);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"health server started\"", 20s))
      << p->Stdout() << p->Stderr();
  // A request whose headers never end keeps the graceful stop of the health server waiting.
  auto c = httpfake::RawClient::ConnectTcp(hport);
  ASSERT_OK(c);
  ASSERT_TRUE(c->Send("GET /readiness HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(100ms);

  ASSERT_OK(p->Signal(SIGINT));
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"stopping gracefully\"", 20s));
  ASSERT_OK(p->Signal(SIGINT));
  ASSERT_TRUE(
      p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"stopping non-gracefully\"", 20s));
  ASSERT_OK(p->Signal(SIGINT));
  auto status = p->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 130}));
  EXPECT_EQ(p->Stderr(), "");
  EXPECT_TRUE(std::regex_search(
      p->Stdout(),
      std::regex(R"("level":"warn","logger":"trap","msg":"shutdown due to 2 interrupts")")))
      << p->Stdout();
  EXPECT_EQ(p->Stdout().find("\"msg\":\"stopped\""), std::string::npos)
      << "the forced exit does not wait for the jobs";
}

// The cluster section is checked and the cluster's identity service must take the login before
// anything starts; the error is the one line on standard error, without the password.
TEST(Daemon, ClusterFailuresEndTheStart) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };
  struct Case {
    const char* name;
    std::function<void(clusterfake::ClusterConfig&)> edit;
    std::string want_prefix;
    size_t want_logins;
  } cases[] = {
      // A refusal (401) is not retried: one login, and the start ends at once.
      {"wrong password", [](auto& c) { c.password = "wrong-cluster-password"; },
       "failed to authenticate with zarn velt cluster: ", 1},
      {"prometheus address without scheme or leading slash",
       [](auto& c) { c.prometheus_address = "prom.local/api"; },
       "failed to parse prometheus address \"prom.local/api\": ", 0},
      {"identity address with a port out of range",
       [](auto& c) { c.address = "http://127.0.0.1:65536/v3"; },
       "failed to parse openstack auth url \"http://127.0.0.1:65536/v3\": port 65536 is not "
       "within 1 to 65535\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg(addr(), addr(), "info", std::nullopt, c.edit);
    auto r = tmtest::RunProcess(TM_BINARY_PATH, {.args = {"--config", cfg.path()}}, 60s);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, (tmtest::ExitStatus{.code = 1}));
    EXPECT_EQ(r->err.rfind(c.want_prefix, 0), 0u) << r->err;
    EXPECT_EQ(Lines(r->err).size(), 1u) << r->err;
    EXPECT_EQ(r->err.find("wrong-cluster-password"), std::string::npos) << r->err;
    EXPECT_EQ(r->out.find("wrong-cluster-password"), std::string::npos) << "password in the log";
    EXPECT_EQ(cfg.cluster().LoginScopes().size(), c.want_logins);
    EXPECT_EQ(r->out.find("\"msg\":\"started\""), std::string::npos) << r->out;
  }
}

// Texts of the file that cannot be read faithfully end the start with the one line that names
// the key (or the place of a NUL byte), never the value, and never with a fault of a library.
TEST(Daemon, UnreadableConfigTextsEndTheStart) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  using namespace std::string_literals;
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };
  struct Case {
    const char* name;
    std::string key;  // of zarn_velt_cluster, whose value is replaced
    std::string raw;  // the bytes written in its place
    std::string want_end;
  } cases[] = {
      {"password not UTF-8", "password", "\"hunter2\xff-secret\"",
       "zarn_velt_cluster.password: not valid UTF-8 text \n"},
      {"username not UTF-8", "username", "adm\xc3in",
       "zarn_velt_cluster.username: not valid UTF-8 text \n"},
      {"domain id not UTF-8", "domain_id", "d-\xed\xa0\x80",
       "zarn_velt_cluster.domain_id: not valid UTF-8 text \n"},
      // A NUL before "t" inside quotes would otherwise turn into a tab.
      {"NUL in the password", "password", "\"hunter2\0tsecret\""s, "a NUL byte is not allowed \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg(addr(), addr(), "info", std::nullopt);
    cfg.Rewrite([&](std::string text) {
      return std::regex_replace(
          text, std::regex("(\nzarn_velt_cluster:(\n  [^\n]*)*?\n  " + c.key + ": )[^\n]*"),
          "$1" + c.raw, std::regex_constants::format_first_only);
    });
    auto r = tmtest::RunProcess(TM_BINARY_PATH, {.args = {"--config", cfg.path()}}, 60s);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, (tmtest::ExitStatus{.code = 1}));
    EXPECT_EQ(
        r->err.rfind(
            "failed to load config: failed to unmarshal config file " + cfg.path() + ": line ", 0),
        0u)
        << r->err;
    EXPECT_TRUE(r->err.ends_with(c.want_end)) << r->err;
    EXPECT_EQ(Lines(r->err).size(), 1u) << r->err;
    EXPECT_EQ(r->err.find("hunter2"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("panic"), std::string::npos) << r->err;
    EXPECT_TRUE(cfg.cluster().LoginScopes().empty());
  }
}

// What an outside service answers can reach the error printed on standard error, but not as
// raw control bytes that a terminal would act on: they are escaped as in the JSON log.
TEST(Daemon, IdentityServiceAnswerIsPrintedEscaped) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  using namespace std::string_literals;
  httpfake::Server identity;
  // A refusal, which the login does not repeat; a 500 would be retried first.
  identity.On("POST", "/v3/auth/tokens",
              httpfake::Reply::Status(400, "boom\0\x1b[2J\x1b]0;owned\x07\xff\r\nmore"s));
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };
  Config cfg(addr(), addr(), "info", std::nullopt,
             [&](clusterfake::ClusterConfig& c) { c.address = identity.Url() + "/v3"; });
  auto r = tmtest::RunProcess(TM_BINARY_PATH, {.args = {"--config", cfg.path()}}, 120s);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, (tmtest::ExitStatus{.code = 1}));
  EXPECT_EQ(r->err.rfind("failed to authenticate with zarn velt cluster: ", 0), 0u) << r->err;
  EXPECT_NE(r->err.find("boom\\u0000\\u001b[2J\\u001b]0;owned\\u0007\xEF\xBF\xBD"),
            std::string::npos)
      << r->err;
  EXPECT_EQ(Lines(r->err).size(), 1u) << r->err;
  for (char raw : {'\0', '\x1b', '\x07', '\xff', '\r'}) {
    EXPECT_EQ(r->err.find(raw), std::string::npos) << "raw byte " << int(raw) << ": " << r->err;
  }
}

// Standard input, output and error that the parent left closed are opened on /dev/null, so
// that no file the daemon opens later takes their place (log records written into an event
// descriptor, a database connection as standard error).
TEST(Daemon, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const int hport = FreePort();
  Config cfg("127.0.0.1:" + std::to_string(FreePort()), "127.0.0.1:" + std::to_string(hport));
  auto started = tmtest::Process::Start(TM_BINARY_PATH,
                                        {.args = {"--config", cfg.path()}, .closed_std = true});
  ASSERT_OK(started);
  auto& p = *started;
  // Nothing is captured: readiness tells when it serves.
  bool ready = false;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!ready && std::chrono::steady_clock::now() < give_up) {
    auto c = httpfake::RawClient::ConnectTcp(hport);
    if (c.ok() && c->SendRequest("GET", "/readiness")) {
      auto res = c->ReadResponse(30s);  // answered once the server runs
      ready = res.ok() && res->status == 200;
    }
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(ready);
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(p->pid()) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target.string(), "/dev/null") << "fd " << fd;
  }
  ASSERT_OK(p->Signal(SIGTERM));
  auto status = p->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
}

// The panel client is made on first use: a panel that is down at start does not stop it.
TEST(Daemon, PanelDownDoesNotStopTheStart) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const int hport = FreePort();
  Config cfg("127.0.0.1:" + std::to_string(FreePort()), "127.0.0.1:" + std::to_string(hport));
  cfg.cluster().StopPanel();
  auto p = Start(cfg);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", 30s))
      << p->Stdout() << p->Stderr();
  auto c = httpfake::RawClient::ConnectTcp(hport);
  ASSERT_OK(c);
  c->SendRequest("GET", "/readiness");
  auto ready = c->ReadResponse();
  ASSERT_OK(ready);
  EXPECT_EQ(ready->status, 200);
  ASSERT_OK(p->Signal(SIGTERM));
  auto status = p->Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << p->Stderr();
}

TEST(Daemon, SameAddressForHealthAndMetricsFailsTheStart) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Config cfg(addr, addr);
  auto r = tmtest::RunProcess(TM_BINARY_PATH, {.args = {"--config", cfg.path()}}, 30s);
  ASSERT_OK(r);
  EXPECT_EQ(r->status, (tmtest::ExitStatus{.code = 1}));
  EXPECT_TRUE(std::regex_match(
      r->err, std::regex("health: failed to listen on " +
                         std::regex_replace(addr, std::regex("\\."), "\\.") + ": .*in use\n")))
      << r->err;
  // The run's error is logged once, and no job started.
  EXPECT_NE(r->out.find("\"level\":\"error\",\"msg\":\"failure\""), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("\"msg\":\"started\""), std::string::npos) << r->out;
}

TEST(Daemon, DatabaseFailuresEndTheStart) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const auto run = [](const Config& cfg) {
    auto r = tmtest::RunProcess(TM_BINARY_PATH, {.args = {"--config", cfg.path()}}, 60s);
    EXPECT_OK(r);
    return r.ok() ? *r : tmtest::RunResult{};
  };
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };

  // No server behind the socket directory.
  database::Options nowhere;
  nowhere.host = ::testing::TempDir() + "no-such-postgres";
  nowhere.port = 5432;
  nowhere.username = "postgres";
  nowhere.name = "postgres";
  Config unreachable(addr(), addr(), "info", nowhere);
  auto r = run(unreachable);
  EXPECT_EQ(r.status, (tmtest::ExitStatus{.code = 1}));
  // The login runs beside the database set-up and is cancelled by its failure: it may have
  // gone out by then, but it is not repeated.
  EXPECT_LE(unreachable.cluster().LoginScopes().size(), 1u) << "only the start's one login";
  EXPECT_EQ(r.err.rfind("failed to set up database: failed to initialize database: "
                        "failed to ping database: ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("not-checked-by-trust-auth"), std::string::npos) << "password leaked";
  // libpq's message spans lines; the process prints one.
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.find('\t'), std::string::npos) << r.err;

  // A database migrated by a newer release is refused and left as it is.
  Config newer(addr(), addr());
  ASSERT_NE(newer.db(), nullptr);
  ASSERT_FALSE(newer.db()->Exec(
      "CREATE TABLE schema_migrations (id TEXT NOT NULL PRIMARY KEY, applied_at TIMESTAMPTZ NOT "
      "NULL DEFAULT now()); INSERT INTO schema_migrations (id) VALUES ('9999_from_the_future')"));
  r = run(newer);
  EXPECT_EQ(r.status, (tmtest::ExitStatus{.code = 1}));
  EXPECT_EQ(r.err,
            "failed to set up database: failed to initialize database: failed to apply "
            "migrations: unknown migration in database: 9999_from_the_future\n");
  auto count = newer.db()->QueryValue("SELECT count(*) FROM schema_migrations");
  ASSERT_OK(count);
  EXPECT_EQ(*count, "1");
}

// A database that accepts connections and never answers keeps the start waiting (an operator
// may be at work), but not silently; a signal still stops it promptly.
TEST(Daemon, DatabaseThatNeverAnswersIsLoggedAndSignalsStillStop) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  // A listener that is never accepted from: the kernel completes connections, nobody answers.
  auto silent = server::ListenTcp("127.0.0.1:0");
  ASSERT_OK(silent);
  database::Options db;
  db.host = "127.0.0.1";
  db.port = silent->port();
  db.username = "postgres";
  db.password = core::Secret("not-checked-by-trust-auth");
  db.name = "postgres";
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };
  Config cfg(addr(), addr(), "info", db);
  auto p = Start(cfg);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout,
                               "\"msg\":\"waiting for the database to answer\"", 20s))
      << p->Stdout() << p->Stderr();
  EXPECT_TRUE(std::regex_search(
      p->Stdout(),
      std::regex(
          R"("level":"info",[^\n]*"msg":"waiting for the database to answer",[^\n]*"waited":1[,}])")))
      << p->Stdout();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_OK(p->Signal(SIGTERM));
  auto status = p->Wait(10s);
  ASSERT_TRUE(status) << "still starting 10 s after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // The start ends with the cancellation the signal caused: 128 + SIGTERM.
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 143})) << p->Stderr();
  EXPECT_EQ(p->Stdout().find("\"msg\":\"started\""), std::string::npos);
}

TEST(Daemon, SecondStartAppliesNoMigration) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };
  Config cfg(addr(), addr());
  ASSERT_NE(cfg.db(), nullptr);
  std::string applied_at;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto p = Start(cfg);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", 30s))
        << p->Stdout() << p->Stderr();
    ASSERT_OK(p->Signal(SIGTERM));
    auto status = p->Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << p->Stderr();
    // Stopped right after its start, while its boot run of the reconcilers may still go on: a
    // clean stop logs no error.
    EXPECT_EQ(p->Stdout().find("\"level\":\"error\""), std::string::npos) << p->Stdout();
    auto count = cfg.db()->QueryValue("SELECT count(*) FROM schema_migrations");
    ASSERT_OK(count);
    EXPECT_EQ(*count, "31");
    auto at = cfg.db()->QueryValue("SELECT max(applied_at)::text FROM schema_migrations");
    ASSERT_OK(at);
    if (round == 0) applied_at = *at;
    EXPECT_EQ(*at, applied_at);
  }
}

// Runs the daemon until it has started and stops it with SIGTERM; false (with failures added)
// when it did not start or did not stop cleanly.
bool StartsAndStopsCleanly(const Config& cfg) {
  auto p = Start(cfg);
  if (!p) return false;
  bool started = p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", 30s);
  EXPECT_TRUE(started) << p->Stdout() << p->Stderr();
  EXPECT_FALSE(p->Signal(SIGTERM));
  auto status = p->Wait(30s);
  EXPECT_TRUE(status);
  EXPECT_EQ(status.value_or(tmtest::ExitStatus{}), (tmtest::ExitStatus{.code = 0})) << p->Stderr();
  return started && status == tmtest::ExitStatus{.code = 0};
}

TEST(Daemon, TwoDaemonsStartedTogetherOnAFreshDatabaseBothComeUp) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };
  Config first(addr(), addr());
  ASSERT_NE(first.db(), nullptr);
  Config second(addr(), addr(), "info", first.db()->Options());
  auto a = Start(first);
  auto b = Start(second);
  ASSERT_TRUE(a && b);
  for (auto* p : {a.get(), b.get()}) {
    EXPECT_TRUE(p->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"started\"", 30s))
        << p->Stdout() << p->Stderr();
  }
  // Every migration ran once: a second run of one would have failed its daemon's start.
  auto count = first.db()->QueryValue("SELECT count(*) FROM schema_migrations");
  ASSERT_OK(count);
  EXPECT_EQ(*count, "31");
  for (auto* p : {a.get(), b.get()}) {
    ASSERT_FALSE(p->Signal(SIGTERM));
    auto status = p->Wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0})) << p->Stderr();
  }
}

TEST(Daemon, WrongSecretColumnKeyStopsTheStart) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  const auto addr = [] { return "127.0.0.1:" + std::to_string(FreePort()); };
  auto temp = tmtest::TempDatabase::Create();
  ASSERT_OK(temp);
  database::Options right = (*temp)->Options();
  right.client_secret_key = core::Secret("Y2xpZW50LXNlY3JldC1rZXktb2YtdGhpcy10ZXN0MDE=");
  right.oidc_client_secret_key = core::Secret("b2lkYy1zZWNyZXQta2V5LW9mLXRoaXMtdGVzdC0wMDE=");
  const std::string other_key = "YW5vdGhlci1rZXktd2l0aC10aGUtc2FtZS1sZW5ndGg=";

  // The first start builds the schema; then a registration with both secrets is stored.
  ASSERT_TRUE(StartsAndStopsCleanly(Config(addr(), addr(), "info", right)));
  const std::string client_secret = "client-secret-0123456789-abcdefghij";
  const std::string oidc_secret = "oidc-secret-0123456789-abcdefghijkl";
  auto enc = encryption::EncryptPassword(client_secret, right.client_secret_key.Reveal());
  auto oidc_enc = encryption::EncryptPassword(oidc_secret, right.oidc_client_secret_key.Reveal());
  ASSERT_OK(enc);
  ASSERT_OK(oidc_enc);
  ASSERT_FALSE((*temp)->Exec(
      "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
      "status, client_secret, oidc_client_secret) VALUES "
      "('6f1c2a9e-0b8d-4c3e-9f7a-2d5e8b1c4a70', 'r', 'https://dc', 'primary', 'registered', "
      "'enc:v1:" +
      *enc + "', 'oidc:enc:v1:" + *oidc_enc + "')"));

  struct Case {
    const char* name;
    std::string client_key, oidc_key;
    const char* column;
  };
  const Case cases[] = {
      {"client secret key", other_key, right.oidc_client_secret_key.Reveal(), "client_secret"},
      {"oidc client secret key", right.client_secret_key.Reveal(), other_key, "oidc_client_secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    database::Options wrong = right;
    wrong.client_secret_key = core::Secret(c.client_key);
    wrong.oidc_client_secret_key = core::Secret(c.oidc_key);
    Config cfg(addr(), addr(), "info", wrong);
    auto r = tmtest::RunProcess(TM_BINARY_PATH, {.args = {"--config", cfg.path()}}, 60s);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, (tmtest::ExitStatus{.code = 1}));
    EXPECT_EQ(r->err, std::string("failed to set up database: failed to initialize database: "
                                  "registrations.") +
                          c.column +
                          " of registration 6f1c2a9e-0b8d-4c3e-9f7a-2d5e8b1c4a70: stored secret "
                          "cannot be decrypted with the configured key\n");
    for (const std::string& hidden : {client_secret, oidc_secret, other_key}) {
      EXPECT_EQ((r->out + r->err).find(hidden), std::string::npos) << "leaked: " << hidden;
    }
    EXPECT_EQ(r->out.find("\"msg\":\"started\""), std::string::npos);
  }

  // The keys the secrets were written with start as before.
  EXPECT_TRUE(StartsAndStopsCleanly(Config(addr(), addr(), "info", right)));
}

}  // namespace
}  // namespace cli
