// Appliance build discovery's decoders of server answers: the two directory-listing scanners
// (checked against the regular expressions they stand for, on inputs short enough for
// std::regex), the release-version listing, the version file and the installers document. The
// first byte picks the decoder; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "virtual-appliance-deployer/deployment/download/installers_doc.h"
#include "virtual-appliance-deployer/deployment/download/listing.h"
#include "virtual-appliance-deployer/deployment/download/version_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// std::regex recurses per character matched; beyond this it may exhaust the stack by itself.
constexpr size_t kRegexMaxBytes = 2048;

std::vector<std::string> RegexAll(const std::regex& re, const std::string& body) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void Versions(const std::string& body) {
  const std::vector<std::string> links = download::FindVersionLinks(body);
  if (body.size() <= kRegexMaxBytes) {
    static const std::regex kRe(R"(a href="([0-9]{2}\.[0-9]{1,2}\.[0-9]+)/")");
    Check(links == RegexAll(kRe, body));
  }
  auto versions = download::ParseKelpVersions(body);
  Check(versions.ok() || !versions.error().text().empty());
  if (!versions.ok()) return;
  std::set<std::string> seen;
  for (const download::KelpVersion& v : *versions) {
    Check(seen.insert(v.raw).second);
    Check(v.year >= 0 && v.year <= 99 && v.month >= 0 && v.month <= 99 && v.build >= 0);
  }
}

void Builds(const std::string& body) {
  const std::vector<std::string> links = download::FindBuildLinks(body);
  for (const std::string& l : links) Check(AllDigits(l));
  if (body.size() <= kRegexMaxBytes) {
    static const std::regex kRe(R"(a href="[a-z0-9_./:-]+/([0-9]+)/")", std::regex::icase);
    Check(links == RegexAll(kRe, body));
  }
  auto builds = download::ParseBuildsInBranch(body, "master");
  Check(!builds.ok() || builds->size() == links.size());
}

void VersionFile(const std::string& body) {
  auto v = download::ParseVersionFile(body, 1234);
  if (!v.ok()) return;
  Check(v->year != 0 && v->month != 0);
  Check(v->raw ==
        std::to_string(v->year) + "." + std::to_string(v->month) + "." + std::to_string(v->build));
}

void InstallersDoc(const std::string& body) {
  auto doc = download::ParseInstallersDoc(body);
  if (!doc.ok()) return;
  auto agent = doc->FindAgent(download::kApplianceComponentID);
  Check(!agent.ok() || (agent->is_appliance && !agent->white_labeled && !agent->url.empty()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Versions(body);
      break;
    case 1:
      Builds(body);
      break;
    case 2:
      VersionFile(body);
      break;
    default:
      InstallersDoc(body);
      break;
  }
  return 0;
}
