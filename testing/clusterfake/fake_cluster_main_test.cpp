// The fake cluster as a process, as scripts/run and the benchmarks start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "connector/internal/config/load.h"
#include "testing/error_matchers.h"
#include "testing/example_config.h"
#include "testing/httpfake/raw_client.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace clusterfake {
namespace {

using namespace std::chrono_literals;

// Splits each line at its first '=', so a value that contains '=' stays whole. Lines without '='
// are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

// Takes the number after the last colon, so the caller must strip any path first, as it does with
// "/v3" below.
int PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

TEST(FakeClusterProcess, WritesTheConfigurationServesAndStopsOnSIGTERM) {
  tmtest::TempDir dir;
  const std::string in = dir.Write("in.yaml", tmtest::ExampleConfigText());
  const std::string out = dir.path() + "/out.yaml";
  // TM_FAKE_CLUSTER_PATH names the binary under test; the input is the example configuration.
  auto p = tmtest::Process::Start(TM_FAKE_CLUSTER_PATH, {.args = {"--config", in, "--out", out}});
  ASSERT_OK(p);
  // webcp_address is printed last, and the configuration file is written before anything is
  // printed. Once this line appears, the output file is complete and every key has been printed.
  ASSERT_TRUE((*p)->WaitForOutput(tmtest::Stream::kStdout, "webcp_address=", 20s))
      << (*p)->Stderr();
  const auto printed = KeyValues((*p)->Stdout());

  auto cfg = config::LoadFromFile(out);
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->zarn_velt_cluster.address, printed.at("address"));
  EXPECT_EQ(cfg->zarn_velt_cluster.username, printed.at("username"));
  EXPECT_EQ(cfg->zarn_velt_cluster.password.Reveal(), printed.at("password"));
  EXPECT_EQ(cfg->zarn_velt_cluster.domain_id, printed.at("domain_id"));
  EXPECT_EQ(cfg->zarn_velt_cluster.prometheus_address, printed.at("prometheus_address"));
  EXPECT_EQ(cfg->zarn_velt_cluster.webcp_address, printed.at("webcp_address"));
  // This value comes from the example configuration, showing that the rest of the file is kept as
  // it was.
  EXPECT_EQ(cfg->connector_ctl.socket, "/tmp/tethermill-run/connector.sock");

  auto c = httpfake::RawClient::ConnectTcp(PortOf(
      printed.at("address").substr(0, printed.at("address").size() - std::string("/v3").size())));
  ASSERT_OK(c);
  // A password login for the printed user, scoped to the printed domain.
  const nlohmann::json login = {{"auth",
                                 {{"identity",
                                   {{"methods", {"password"}},
                                    {"password",
                                     {{"user",
                                       {{"name", printed.at("username")},
                                        {"domain", {{"id", printed.at("domain_id")}}},
                                        {"password", printed.at("password")}}}}}}},
                                  {"scope", {{"domain", {{"id", printed.at("domain_id")}}}}}}}};
  ASSERT_TRUE(c->SendRequest("POST", "/v3/auth/tokens", login.dump(),
                             "Content-Type: application/json\r\n"));
  auto token = c->ReadResponse();
  ASSERT_OK(token);
  // Keystone answers a successful token request with 201.
  EXPECT_EQ(token->status, 201);

  // The process takes SIGTERM through sigwait, leaves the cluster's scope and exits with 0.
  ASSERT_OK((*p)->Signal(SIGTERM));
  auto status = (*p)->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
}

TEST(FakeClusterProcess, RefusesUnknownArgumentsAndAnUnreadableConfiguration) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // An unknown flag and a --config without --out are usage errors with code 2; an input file that
  // cannot be read fails with code 1.
  const std::vector<Case> cases = {
      {{"--port", "1"}, 2},
      {{"--config", "x.yaml"}, 2},
      {{"--config", "/nonexistent/in.yaml", "--out", "/nonexistent/out.yaml"}, 1},
  };
  for (const Case& c : cases) {
    // Every case has at least two arguments, so both indexes are valid.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto p = tmtest::Process::Start(TM_FAKE_CLUSTER_PATH, {.args = c.args});
    ASSERT_OK(p);
    auto status = (*p)->Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (tmtest::ExitStatus{.code = c.code}));
  }
}

}  // namespace
}  // namespace clusterfake
