// The installers document of one download-area release ("kelp_installers.json"): the list of
// installer files of that release, among them the appliance archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace download {

// The appliance's component id, and what its entry in the document must say.
inline constexpr char kApplianceComponentID[] = "KPXAppliance";
inline constexpr char kApplianceFileName[] = "KPXAppliance.zip";
inline constexpr char kApplianceSystem[] = "va_ulvo";
inline constexpr char kApplianceLanguage[] = "multi";

// The most bytes of an installers document that are read.
inline constexpr size_t kMaxInstallersDocBytes = 8 << 20;

// One element of "agents".
struct KelpAgent {
  std::string url;             // "url": absolute URL of the installer file
  std::string system;          // "system"
  std::string language;        // "language"
  std::string real_lang;       // "real_language": consulted only when "language" is empty
  bool white_labeled = false;  // "white_labeled"
  bool is_appliance = false;   // "is_appliance"
  int64_t size = 0;            // "size": the file's size in bytes
};

struct KelpInstallersDoc {
  std::vector<KelpAgent> agents;  // "agents"

  // The agent of a component; only "KPXAppliance" is served ("unknown component ID %q").
  core::Result<KelpAgent> FindAgent(std::string_view component_id) const;
  // The first agent, in document order, that is the plain appliance archive: an appliance for
  // "va_ulvo" in language "multi", not white-labeled, whose URL's last "/"-separated element
  // (a query string included) is "KPXAppliance.zip". Exact, case-sensitive comparisons.
  core::Result<KelpAgent> FindKPXAppliance() const;
};

// Decodes a document within the JSON size and depth caps. Keys other than the known ones are
// ignored; a known key with null keeps its zero value; one of another type fails.
core::Result<KelpInstallersDoc> ParseInstallersDoc(std::string_view text);

}  // namespace download
