/*
 * Tests the cloud-init user data that ConstructCloudInitData builds. Each test edits a default
 * Inputs set and calls Build, then Parse reads the result as YAML and extracts the runcmd list,
 * and WrittenDocument rebuilds the configuration document from the echo commands that write
 * kApplianceConfigPath. ExpectedDocument computes the document the same inputs should give, from
 * the same config helpers, so the two can be compared. Golden files pin the whole text, a real
 * shell run checks that no input gets past the echo quoting, and failure cases check the full
 * chained error text.
 */
#include "virtual-appliance-deployer/deployment/kpx/cloud_init.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/error_matchers.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "virtual-appliance-deployer/deployment/appliance_config/server_url.h"

namespace kpx {
namespace {

using namespace std::chrono_literals;

// TM_SOURCE_DIR is a compile-time macro. The trailing slash lets a golden file name be appended
// directly.
const std::string kTestdata =
    std::string(TM_SOURCE_DIR) + "/virtual-appliance-deployer/deployment/kpx/testdata/";

// One default argument set for ConstructCloudInitData. Tests copy it, change single fields, and
// call Build, so each case differs from the golden baseline only where it says.
struct Inputs {
  std::string machine_name = "va_tenant_0001";
  std::string cluster_address = "10.1.2.3";
  AgentRegistration registration{.access_token = core::Secret("reg-token"),
                                 .host_name = "https://cloud.example",
                                 .is_cloud = true};
  ClusterCredentials credentials{.scope_domain_name = "zv-domain",
                                 .scope_project_name = "zv-project",
                                 .user_domain_name = "zv-domain",
                                 .user_name = "va-svc",
                                 .password = core::Secret("cluster-pass")};
  core::Secret root_password;
  bool enable_sshd = false;
  bool enable_fips = false;
  std::string branding = "zarnvelt";

  // Passes every field, in the order ConstructCloudInitData takes them, so a default-built Inputs
  // reproduces user_data_plain.yaml.
  core::Result<core::Secret> Build() const {
    return ConstructCloudInitData(machine_name, cluster_address, registration, credentials,
                                  root_password, enable_sshd, enable_fips, branding);
  }
};

// The configuration document that the inputs give, as the file commands must write it.
std::string ExpectedDocument(const Inputs& in) {
  auto identity = appliance_config::CreateServerURL(in.cluster_address, "5000");
  EXPECT_OK(identity);
  // On failure it returns an empty document after recording the failed expectation, so later
  // comparisons fail instead of dereferencing an error.
  if (!identity.ok()) return "";
  auto doc = buildApplianceConfig(in.machine_name, *identity, in.registration, in.credentials,
                                  in.branding);
  EXPECT_OK(doc);
  return doc.ok() ? doc->Reveal() : std::string();
}

struct Parsed {
  YAML::Node root;
  std::vector<std::string> run_cmd;
};

// Reads the user data back as a YAML reader does.
Parsed Parse(const std::string& user_data) {
  // The "#cloud-config" first line must be present; YAML treats it as a comment, so Load still
  // sees a map.
  EXPECT_TRUE(user_data.starts_with("#cloud-config\n")) << user_data;
  Parsed p;
  p.root = YAML::Load(user_data);
  EXPECT_TRUE(p.root.IsMap());
  // Without a runcmd key, run_cmd stays empty, which the comparisons then treat as no commands.
  if (p.root["runcmd"]) p.run_cmd = p.root["runcmd"].as<std::vector<std::string>>();
  return p;
}

// The document that the file commands write, joined from their quoted lines.
std::string WrittenDocument(const std::vector<std::string>& run_cmd) {
  std::string doc;
  for (const std::string& c : run_cmd) {
    // Every command that writes the config file is kept, including the first (">") and the
    // appending ones (">>").
    if (!c.ends_with(std::string(kApplianceConfigPath))) continue;
    // rfind matches both "' >" and "' >>", and it finds the last one, so a quote inside the line
    // does not cut it short.
    const size_t end = c.rfind("' >");
    EXPECT_TRUE(c.starts_with("echo '") && end != std::string::npos) << c;
    // "echo '" is 6 characters. For "echo '<a>' > /f", end is 9 and substr(6, 3) gives "<a>". Each
    // line gets "\n", so the result ends with a newline.
    doc += c.substr(6, end - 6) + "\n";
  }
  return doc;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Compares with a golden file; TM_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = kTestdata + name;
  // The environment variable must be exactly "1"; any other value compares against the golden
  // file.
  if (const char* update = std::getenv("TM_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(got, ReadFile(path)) << "golden file " << path;
}

std::string CryptWith(const std::string& password, const std::string& setting) {
  // crypt_data is large and must start zeroed. make_unique value-initialises it on the heap.
  auto data = std::make_unique<crypt_data>();
  // Passing the full "$6$salt$hash" string as the setting rehashes with the same salt, so the
  // output equals the input only for the right password.
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // A null return (unknown method or error) gives an empty string, which cannot equal a hash.
  return out == nullptr ? std::string() : std::string(out);
}

TEST(ConstructCloudInitDataTest, PlainDocumentMatchesGolden) {
  Inputs in;
  auto data = in.Build();
  ASSERT_OK(data);
  ExpectGolden("user_data_plain.yaml", data->Reveal());

  Parsed p = Parse(data->Reveal());
  // With no root password, neither the user nor the password key appears.
  EXPECT_FALSE(p.root["user"]);
  EXPECT_FALSE(p.root["password"]);
  const std::vector<std::string> files =
      toFileCreationShellCommands(ExpectedDocument(in), kApplianceConfigPath);
  // With sshd and FIPS off, runcmd holds the file commands and nothing else, in the same order.
  EXPECT_EQ(p.run_cmd, files) << "only the file commands";
  // The extra "\n" comes from WrittenDocument adding one after every line, the last line included.
  EXPECT_EQ(WrittenDocument(p.run_cmd), ExpectedDocument(in) + "\n");
}

TEST(ConstructCloudInitDataTest, SshdFipsAndRootPasswordMatchGolden) {
  Inputs in;
  in.root_password = core::Secret("root-pass");
  in.enable_sshd = true;
  in.enable_fips = true;
  auto data = in.Build();
  ASSERT_OK(data);
  Parsed p = Parse(data->Reveal());
  EXPECT_EQ(p.root["user"].as<std::string>(), "root");
  const std::string hash = p.root["password"].as<std::string>();
  ASSERT_TRUE(hash.starts_with("$6$")) << hash;
  // "$6$" takes positions 0–2, so a 16-character salt fills positions 3–18 and the next '$' sits
  // at 19.
  EXPECT_EQ(hash.find('$', 3), 19u) << "a 16-character salt: " << hash;
  EXPECT_EQ(CryptWith("root-pass", hash), hash);

  // The hash has a fresh salt every time; the golden file holds a placeholder.
  std::string text = data->Reveal();
  // Replaces the salted hash with the fixed text "HASH" so the golden comparison does not change
  // from run to run.
  text.replace(text.find(hash), hash.size(), "HASH");
  ExpectGolden("user_data_sshd_fips.yaml", text);

  const std::vector<std::string> files =
      toFileCreationShellCommands(ExpectedDocument(in), kApplianceConfigPath);
  // Expected order: the sshd start-action commands first, then the config file commands, then FIPS
  // enabling last.
  std::vector<std::string> want = {"mkdir -p /etc/custom_start_actions",
                                   "echo /bin/sshd > /etc/custom_start_actions/start_sshd.sh",
                                   "chmod u+x /etc/custom_start_actions/start_sshd.sh",
                                   "/bin/sshd"};
  want.insert(want.end(), files.begin(), files.end());
  want.push_back("/bin/fips-mode-setup --enable --yes");
  EXPECT_EQ(p.run_cmd, want);

  auto again = in.Build();
  ASSERT_OK(again);
  // Same password, new salt: a second build must give a different hash.
  EXPECT_NE(Parse(again->Reveal()).root["password"].as<std::string>(), hash);
}

TEST(ConstructCloudInitDataTest, DocumentValuesFollowTheInputs) {
  struct Case {
    std::string name;
    Inputs in;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  Inputs underscores;
  underscores.machine_name = "va__tenant_a_";
  Inputs no_branding;
  no_branding.branding = "";
  Inputs ipv6;
  ipv6.cluster_address = "fd00::1";
  Inputs ipv6_bracketed;
  ipv6_bracketed.cluster_address = "http://[fd00::1]";
  Inputs with_port;
  with_port.cluster_address = "https://10.1.2.3:35357/";
  Inputs token;
  token.registration.access_token = core::Secret("a&b'c");
  Inputs no_agent;
  no_agent.registration = {};
  // Values in the document appear XML-escaped inside &#34; quotes. "present" strings must occur
  // and "absent" strings must not. For example, every underscore of the machine name becomes a
  // hyphen, "va__tenant_a_" → "va--tenant-a-"; with empty branding, no AgentBranding key appears;
  // the token's & and ' become &amp; and &#39;.
  const Case cases[] = {
      {"underscores", underscores, {"&#34;va--tenant-a-&#34;"}, {"va__tenant"}},
      {"empty branding",
       no_branding,
       {"&#34;va-tenant-0001&#34;</value>\n  <key name=\"InitialSettings\">"},
       {"AgentBranding"}},
      {"IPv6 address", ipv6, {"&#34;https://[fd00::1]:5000/zv-domain/zv-project&#34;"}, {}},
      {"bracketed IPv6 address",
       ipv6_bracketed,
       {"&#34;http://[fd00::1]:5000/zv-domain/zv-project&#34;"},
       {}},
      {"port kept", with_port, {"&#34;https://10.1.2.3:35357/zv-domain/zv-project&#34;"}, {}},
      {"token with ampersand and apostrophe", token, {"&#34;a&amp;b&#39;c&#34;"}, {"b'c"}},
      {"no agent", no_agent, {"UlvoCredentials"}, {"HJQCredentials"}},
      {"nothing changed",
       Inputs{},
       {"&#34;zarnvelt&#34;", "&#34;reg-token&#34;", "&#34;1&#34;"},
       {}},
  };
  // SCOPED_TRACE labels every failure with the case name, because the loop shares one set of
  // expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = c.in.Build();
    ASSERT_OK(data);
    // Checks only the document that the echo commands write, not the surrounding YAML.
    const std::string text = WrittenDocument(Parse(data->Reveal()).run_cmd);
    for (const std::string& s : c.present)
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    for (const std::string& s : c.absent)
      EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

TEST(ConstructCloudInitDataTest, FileCommandsRecreateTheDocumentLineByLine) {
  // Trailing empty lines are dropped and leading spaces kept. The first command truncates with ">"
  // and later ones append with ">>".
  const std::string doc = "<a>\n  <b>x</b>\n</a>\n\n";
  EXPECT_EQ(toFileCreationShellCommands(doc, "/f"),
            (std::vector<std::string>{"echo '<a>' > /f", "echo '  <b>x</b>' >> /f",
                                      "echo '</a>' >> /f"}));
  // A one-line document gives a single truncating command.
  EXPECT_EQ(toFileCreationShellCommands("<a></a>", "/f"),
            (std::vector<std::string>{"echo '<a></a>' > /f"}));
  // A line holding an apostrophe would end the single quotes, so the builder throws instead of
  // emitting a command.
  EXPECT_THROW((void)toFileCreationShellCommands("<a>\n'; id; '\n</a>", "/f"), std::logic_error);
}

// Runs the file commands of the user data with the shell into a private file: whatever the
// inputs hold, the file holds exactly the document and nothing else runs.
TEST(ConstructCloudInitDataTest, NoInputEscapesTheShellQuoting) {
  tmtest::TempDir dir;
  const std::string marker = dir.path() + "/ran";
  // Each string tries a different shell construct (closing quotes, command substitution,
  // backticks, newlines, metacharacters) to create the marker file.
  const std::vector<std::string> hostile = {
      "'; touch " + marker + "; '", "$(touch " + marker + ")",
      "`touch " + marker + "`",     "\"; touch " + marker + "; \"",
      "x\ntouch " + marker + "\n",  "x'\"\n$(touch " + marker + ")&|;<>*?",
  };
  for (size_t k = 0; k < hostile.size(); ++k) {
    const std::string& h = hostile[k];
    SCOPED_TRACE(h);
    Inputs in;
    // The same string goes into every text input, so any field that reaches the shell unquoted
    // would create the marker.
    in.machine_name = "m_" + h;
    in.branding = h;
    in.registration.access_token = core::Secret(h);
    in.registration.host_name = "https://cloud.example/" + h;
    in.credentials = {.scope_domain_name = h,
                      .scope_project_name = h,
                      .user_domain_name = h,
                      .user_name = h,
                      .password = core::Secret(h)};
    // The address carries the attempt in a query, which the address parser accepts, unlike a path
    // (see FailuresNameEveryStep).
    in.cluster_address = "https://10.1.2.3?q=';touch%20" + marker + ";'";
    in.enable_sshd = true;
    auto data = in.Build();
    ASSERT_OK(data);
    Parsed p = Parse(data->Reveal());

    const std::string target = dir.path() + "/config" + std::to_string(k);
    std::string script;
    for (const std::string& c : p.run_cmd) {
      // The leading space makes the match the redirect target itself, not some longer path that
      // merely ends the same way.
      if (!c.ends_with(std::string(" ") + std::string(kApplianceConfigPath))) continue;
      // Swaps the config path at the end of each command for a private target, keeping the
      // redirect operator as built.
      script += c.substr(0, c.size() - kApplianceConfigPath.size()) + target + "\n";
    }
    const std::string script_path = dir.Write("script" + std::to_string(k), script);
    auto sh = tmtest::Process::Start("/bin/sh", {.args = {script_path}});
    ASSERT_OK(sh);
    // Waits up to 60 s; an empty result fails the test instead of hanging.
    auto status = (*sh)->Wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << (*sh)->Stderr();
    // The file must match the expected document byte for byte, so escaping cannot have altered any
    // value.
    EXPECT_EQ(ReadFile(target), ExpectedDocument(in) + "\n");
    // access returns 0 if the marker exists, which would mean some injected command ran.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "an input ran as a command";
  }
}

TEST(ConstructCloudInitDataTest, FailuresNameEveryStep) {
  struct Case {
    std::string name;
    Inputs in;
    std::string want;
  };
  Inputs no_password;
  no_password.credentials.password = core::Secret();
  Inputs bad_address;
  bad_address.cluster_address = "https://10.1.2.3/identity";
  Inputs no_address;
  no_address.cluster_address = "";
  // The empty password fails inside the password scrambler ("encoded target can't be empty"), and
  // each layer prefixes its own step, hence the repeated prefix. An address with a path, or an
  // empty address, fails while the server URL is built.
  const Case cases[] = {
      {"empty cluster password", no_password,
       "failed to generate appliance config: failed to generate appliance config: failed to "
       "convert the password. User credentials for the virtualization host won't be applied: "
       "encoded target can't be empty"},
      {"address with a path", bad_address,
       "failed to create full server name: could not parse address https://10.1.2.3/identity"},
      {"empty address", no_address, "failed to create full server name: URL should not be empty"},
  };
  for (const Case& c : cases) {
    auto data = c.in.Build();
    ASSERT_FALSE(data.ok()) << c.name;
    EXPECT_EQ(data.error().text(), c.want) << c.name;
  }
}

TEST(CloudInitConfigTest, EmptyConfigGivesNoDocument) {
  CloudInitConfig config;
  // An empty secret counts as not provided: it succeeds and leaves the user unset.
  ASSERT_OK(config.setRootPasswordIfProvided(core::Secret()));
  EXPECT_TRUE(config.user().empty());
  auto yaml = config.Marshal();
  ASSERT_OK(yaml);
  // With nothing set, Marshal succeeds and gives an empty string instead of a header-only
  // document.
  EXPECT_TRUE(yaml->empty());
}

// The schema check of the cloud-init tool itself, where it is installed (it is not among the
// build dependencies).
TEST(ConstructCloudInitDataTest, CloudInitAcceptsTheDocument) {
  const std::string tool = "/usr/bin/cloud-init";
  // Skips, rather than fails, when the tool is not an executable at that path.
  if (access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  Inputs in;
  in.root_password = core::Secret("root-pass");
  in.enable_sshd = true;
  in.enable_fips = true;
  // Quotes, command substitution and a newline in the token check that the YAML quoting stays
  // valid for the tool.
  in.registration.access_token = core::Secret("a&b'c\"$(x)\n");
  auto data = in.Build();
  ASSERT_OK(data);
  tmtest::TempDir dir;
  const std::string path = dir.Write("user-data", data->Reveal());
  auto proc = tmtest::Process::Start(tool, {.args = {"schema", "--config-file", path}});
  ASSERT_OK(proc);
  auto status = (*proc)->Wait(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << (*proc)->Stdout() << (*proc)->Stderr();
  // The exit code alone is not trusted; the success text must also appear on stdout.
  EXPECT_NE((*proc)->Stdout().find("Valid cloud-config"), std::string::npos)
      << (*proc)->Stdout() << (*proc)->Stderr();
}

}  // namespace
}  // namespace kpx
