/*
 * Reads a build's version file line by line into a KelpVersion that starts with the directory's
 * build number. MAJOR_VERSION, MINOR_VERSION and BUILD_NUMBER set year, month and build, but only
 * when their trimmed values parse as decimals.
 */
#include "virtual-appliance-deployer/deployment/download/version_file.h"

#include <fmt/format.h>

#include <string>

#include "pkg/strx/strx.h"

namespace download {

core::Result<KelpVersion> ParseVersionFile(std::string_view body, int64_t build) {
  KelpVersion v;
  v.build = build;
  size_t start = 0;
  // With `<=`, a last line that has no trailing line feed is still read. After the final line,
  // start passes the size and the loop ends.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string line = strx::Trim(body.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = strx::Trim(std::string_view(line).substr(0, eq));
    const auto value = ParseDecimal(strx::Trim(std::string_view(line).substr(eq + 1)));
    if (!value) continue;
    if (key == "MAJOR_VERSION") {
      v.year = *value;
    } else if (key == "MINOR_VERSION") {
      v.month = *value;
    } else if (key == "BUILD_NUMBER") {
      v.build = *value;
    }
  }
  // Zero counts as missing, so an explicit MAJOR_VERSION=0 is refused too, while negative values
  // pass.
  if (v.year == 0 || v.month == 0) {
    return core::New("invalid version file: missing MAJOR_VERSION or MINOR_VERSION");
  }
  v.raw = fmt::format("{}.{}.{}", v.year, v.month, v.build);
  return v;
}

}  // namespace download
