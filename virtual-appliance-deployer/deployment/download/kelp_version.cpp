#include "virtual-appliance-deployer/deployment/download/kelp_version.h"

#include <charconv>
#include <tuple>

namespace download {

bool KelpVersion::OlderThan(const KelpVersion& other) const {
  return std::tie(year, month, build) < std::tie(other.year, other.month, other.build);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars takes a minus but no plus; a plus is allowed here, though not "+-1".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace download
