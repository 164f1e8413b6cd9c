// First-boot user data: whatever the names, token, addresses and password hold, the user data
// reads back as YAML, its file commands write exactly the configuration document and none of
// their quoted lines holds an apostrophe (the document reaches the file as it is, except for
// Unicode noncharacters, which the YAML writer replaces); the identity address is stable; the
// scrambled password decodes to the password.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "virtual-appliance-deployer/deployment/appliance_config/server_url.h"
#include "virtual-appliance-deployer/deployment/kpx/cloud_init.h"
#include "virtual-appliance-deployer/utils/simple_encode.h"

namespace {

// Aborts with the line of the check that failed.
#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "user_data_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

// The input as fields separated by NUL bytes; missing fields are empty.
std::vector<std::string> Fields(std::string_view text, size_t n) {
  std::vector<std::string> out(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t end = text.find('\0');
    out[i] = std::string(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The YAML writer writes the noncharacters (U+FDD0 to U+FDEF and the last two code points of
// every plane) as U+FFFD; the XML document keeps them, as they are in the XML character range.
std::string WithoutNoncharacters(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(utf8, i, n);
    }
    i += n;
  }
  return out;
}

void CheckUserData(const std::string& user_data, const std::string& document) {
  Check(user_data.starts_with("#cloud-config\n"));
  std::vector<std::string> run_cmd;
  try {
    run_cmd = YAML::Load(user_data)["runcmd"].as<std::vector<std::string>>();
  } catch (const std::exception&) {
    Check(false);
  }
  const std::string path(kpx::kApplianceConfigPath);
  std::string written;
  for (const std::string& c : run_cmd) {
    if (!c.ends_with(" " + path)) continue;
    const size_t end = c.rfind("' >");
    Check(c.starts_with("echo '") && end != std::string::npos);
    const std::string line = c.substr(6, end - 6);
    Check(line.find('\'') == std::string::npos);
    written += line + "\n";
  }
  Check(written == WithoutNoncharacters(document) + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = Fields(std::string_view(reinterpret_cast<const char*>(data), size), 9);

  // Stable when fed back, except that one trailing "/" (also one ending a query) is dropped.
  if (auto identity = appliance_config::CreateServerURL(f[1], "5000");
      identity.ok() && !identity->ends_with("/")) {
    auto again = appliance_config::CreateServerURL(*identity, "5000");
    Check(again.ok() && *again == *identity);
  }
  if (auto scrambled = utils::SimpleEncode(f[8]); scrambled.ok()) {
    auto plain = utils::SimpleDecode(scrambled->Reveal());
    Check(plain.ok() && plain->Reveal() == f[8]);
  } else {
    Check(f[8].empty());
  }

  const kpx::AgentRegistration registration{
      .access_token = core::Secret(f[2]), .host_name = f[3], .is_cloud = true};
  const kpx::ClusterCredentials credentials{.scope_domain_name = f[4],
                                            .scope_project_name = f[5],
                                            .user_domain_name = f[6],
                                            .user_name = f[7],
                                            .password = core::Secret(f[8])};
  auto user_data = kpx::ConstructCloudInitData(f[0], f[1], registration, credentials,
                                               core::Secret(), size % 2 == 0, size % 3 == 0, f[0]);
  if (!user_data.ok()) return 0;
  auto identity = appliance_config::CreateServerURL(f[1], "5000");
  Check(identity.ok());
  auto document = kpx::buildApplianceConfig(f[0], *identity, registration, credentials, f[0]);
  Check(document.ok());
  CheckUserData(user_data->Reveal(), document->Reveal());
  return 0;
}
