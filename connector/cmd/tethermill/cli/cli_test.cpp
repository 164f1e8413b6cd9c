// The daemon binary run as a process: command line, exit codes and the line on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/server/listener.h"
#include "testing/clusterfake/cluster.h"
#include "testing/error_matchers.h"
#include "testing/example_config.h"
#include "testing/httpfake/raw_client.h"
#include "testing/pg/temp_database.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace cli {
namespace {

// The deployment's example configuration, which the tests below edit with regular expressions
// instead of writing whole files.
const std::string kExample = std::string(TM_SOURCE_DIR) + "/deploy/config.yaml";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using tmtest::TempDir;

// The example configuration with its "level:" line replaced (or removed when `line` is empty).
std::string ExampleWithLogLevel(const std::string& line) {
  // Every "\n  level: ..." line is replaced, newline included, so "\n  level: info" becomes "\n
  // level: INFO" for "level: INFO", and an empty `line` removes the whole line.
  return std::regex_replace(ReadText(kExample), std::regex("\n  level: [^\n]*"),
                            line.empty() ? std::string() : "\n  " + line);
}

// A process that cannot be started adds a test failure and yields a default result, so the
// caller's expectations fail instead of reading an error value.
tmtest::RunResult RunTethermill(std::vector<std::string> args) {
  auto result = tmtest::RunProcess(TM_BINARY_PATH, {.args = std::move(args)});
  if (!result.ok()) {
    ADD_FAILURE() << result.error().text();
    return {};
  }
  return *result;
}

TEST(Command, VersionIgnoresTheConfiguration) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  const std::string empty = dir.Write("empty.yaml", "");
  const std::string broken = dir.Write("broken.yaml", "database: [\n");
  // The option comes before and after the subcommand (root options fall through), and it names
  // missing, empty and malformed files, so each case shows that "version" never loads the
  // configuration.
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"--config", missing, "version"},
      {"version", "--config", missing},
      {"--config", empty, "version"},
      {"version", "--config", broken},
  };
  // name, the word version, <version>-<build>, the branch (or local), commit, date.
  const std::regex line("tethermill version [^ \n]+-[^ \n]+ [^ \n]+ [^ \n]* [^ \n]+\n");
  std::string first;
  for (const auto& args : cases) {
    const tmtest::RunResult r = RunTethermill(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, (tmtest::ExitStatus{.code = 0}));
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    EXPECT_EQ(r.err, "");
    // The first output is kept, and every later case must match it byte for byte.
    if (first.empty()) first = r.out;
    EXPECT_EQ(r.out, first);
  }
}

// The commit is read when the binary is built, not when the build was configured: after a
// pull, an incremental build names the new commit.
TEST(Command, VersionNamesTheCommitOfTheCheckout) {
  // The source directory is passed as $0, so the quoted "$0" keeps a path with spaces as one
  // argument.
  auto head = tmtest::RunProcess(
      "/bin/sh", {.args = {"-c", "exec git -C \"$0\" rev-parse HEAD", TM_SOURCE_DIR}});
  ASSERT_OK(head);
  if (head->status.code != 0) GTEST_SKIP() << "the sources are not a git checkout";
  const std::string commit = head->out.substr(0, head->out.find('\n'));
  // A full hexadecimal SHA-1 has 40 characters, which shows the first output line was the hash.
  ASSERT_EQ(commit.size(), 40u) << head->out;
  const tmtest::RunResult r = RunTethermill({"version"});
  // The surrounding spaces keep a prefix or a substring of the commit from matching.
  EXPECT_NE(r.out.find(" " + commit + " "), std::string::npos) << r.out << "HEAD: " << commit;
}

TEST(Command, ServiceStartFailures) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  const std::string empty = dir.Write("empty.yaml", "");
  const std::string verbose = dir.Write("verbose.yaml", ExampleWithLogLevel("level: verbose"));
  // Removing the level line leaves an empty level, which is rejected like an unknown one.
  const std::string no_level = dir.Write("no-level.yaml", ExampleWithLogLevel(""));
  const std::string bad_yaml = dir.Write("bad.yaml", "database:\n  port: [\n");
  // Each case must exit with code 1, print exactly this line on standard error and nothing on
  // standard output; the bad-YAML text ends with a space before its newline.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--config", missing},
       "failed to load config: failed to read config file " + missing +
           ": No such file or directory\n"},
      {{"--config", dir.path()},
       "failed to load config: failed to read config file " + dir.path() + ": Is a directory\n"},
      {{"--config", empty},
       "config is invalid: failed to validate database config: database host is required\n"},
      {{"--config", bad_yaml},
       "failed to load config: failed to unmarshal config file " + bad_yaml +
           ": line 3, column 1: end of sequence flow not found \n"},
      {{"--config", verbose}, "specified log level is unknown \"verbose\"\n"},
      {{"--config", no_level}, "specified log level is unknown \"\"\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.back());
    const tmtest::RunResult r = RunTethermill(tc.args);
    EXPECT_EQ(r.status, (tmtest::ExitStatus{.code = 1}));
    EXPECT_EQ(r.err, tc.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Command, DefaultConfigurationPath) {
  const std::string path = "/etc/zarn-velt-connector/config.yaml";
  // With this file present the daemon would load it, so the expected read failure could not
  // happen.
  if (std::filesystem::exists(path)) GTEST_SKIP() << path << " exists on this machine";
  // No arguments select the service command with the default path.
  const tmtest::RunResult r = RunTethermill({});
  EXPECT_EQ(r.status, (tmtest::ExitStatus{.code = 1}));
  EXPECT_EQ(r.err, "failed to load config: failed to read config file " + path +
                       ": No such file or directory\n");
}

TEST(Command, ValidConfigurationStarts) {
  if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
  auto db = tmtest::TempDatabase::Create();
  ASSERT_OK(db);
  TempDir dir;
  // Free ports for the monitoring servers, so that runs do not collide; the health port is
  // polled to know that the service runs (a warn level logs nothing at start).
  int health_port = 0;
  // Rewrites the control socket and both monitoring addresses of a configuration's text before it
  // is written out.
  auto free_ports = [&health_port, &dir](std::string text) {
    // The control socket in the test's own directory: other daemons may run meanwhile.
    text = std::regex_replace(text, std::regex("\n  socket: [^\n]*"),
                              "\n  socket: " + dir.path() + "/run/connector.sock");
    // A listen that fails writes port 0; after the loop `health_port` holds the port that replaced
    // the 9091 address, the one polled for readiness.
    for (const char* example : {"127\\.0\\.0\\.1:9090", "127\\.0\\.0\\.1:9091"}) {
      auto l = server::ListenTcp("127.0.0.1:0");
      health_port = l.ok() ? l->port() : 0;
      text =
          std::regex_replace(text, std::regex(example), "127.0.0.1:" + std::to_string(health_port));
    }
    return text;
  };
  // The three texts differ only in the level's spelling, so the service is expected to accept
  // "INFO" and "Warning" as well as the example's own level.
  const std::vector<std::pair<std::string, std::string>> configs = {
      {"example.yaml", ReadText(kExample)},
      {"upper.yaml", ExampleWithLogLevel("level: INFO")},
      {"warning.yaml", ExampleWithLogLevel("level: Warning")},
  };
  clusterfake::Cluster cluster;
  for (const auto& [name, text] : configs) {
    SCOPED_TRACE(name);
    // The database options and the cluster's settings go into the text before it is saved under
    // `name` in the test directory.
    const std::string file = dir.Write(
        name, cluster.Configure(tmtest::WithDatabase(free_ports(text), (*db)->Options())));
    // The service runs until it is stopped.
    auto p = tmtest::Process::Start(TM_BINARY_PATH, {.args = {"--config", file}});
    ASSERT_OK(p);
    bool serving = false;
    // Up to 200 tries 100 ms apart, about 20 seconds, before the service counts as not serving.
    for (int i = 0; i < 200 && !serving; ++i) {
      // The listener accepts from the factory phase on; only an answer shows the jobs run.
      if (auto c = httpfake::RawClient::ConnectTcp(health_port); c.ok()) {
        c->SendRequest("GET", "/readiness");
        auto r = c->ReadResponse();
        serving = r.ok() && r->status == 200;
      }
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(serving) << (*p)->Stdout() << (*p)->Stderr();
    // A stopped service must exit with code 0 within 30 seconds and leave standard error empty.
    EXPECT_OK((*p)->Signal(SIGTERM));
    auto status = (*p)->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
    EXPECT_EQ((*p)->Stderr(), "");
  }
}

// Unknown options, unknown commands and "--config" without a value all exit with code 1, something
// on standard error and nothing on standard output.
TEST(Command, CommandLineErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--no-such-option"}, 1},
      {{"no-such-command"}, 1},
      {{"--config"}, 1},
      {{"version", "--no-such-option"}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.front());
    const tmtest::RunResult r = RunTethermill(tc.args);
    EXPECT_EQ(r.status, (tmtest::ExitStatus{.code = tc.code}));
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.out, "");
  }

  // Help exits with code 0 and writes only to standard output, showing the option's text, its
  // default path and the version subcommand's description.
  const tmtest::RunResult help = RunTethermill({"--help"});
  EXPECT_EQ(help.status, (tmtest::ExitStatus{.code = 0}));
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("config file path"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("/etc/zarn-velt-connector/config.yaml"), std::string::npos);
  EXPECT_NE(help.out.find("print application version and exit"), std::string::npos);
}

}  // namespace
}  // namespace cli
