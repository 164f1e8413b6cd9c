// KelpVersion: one release version of the appliance, as listed in the download area
// ("24.10.39432") or read from a build's version file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace download {

struct KelpVersion {
  // Download area: the two-digit year; build storage: MAJOR_VERSION.
  int64_t year = 0;
  // Download area: the month; build storage: MINOR_VERSION.
  int64_t month = 0;
  int64_t build = 0;
  // The version as text: the directory name as listed, or "<year>.<month>.<build>".
  std::string raw;

  // (year, month, build) compared in that order; `raw` takes no part.
  bool OlderThan(const KelpVersion& other) const;
};

// A decimal integer with an optional sign that fits in 64 bits; nothing for anything else
// (blanks included).
std::optional<int64_t> ParseDecimal(std::string_view s);

}  // namespace download
