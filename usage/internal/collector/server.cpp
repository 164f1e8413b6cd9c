#include "usage/internal/collector/server.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/logcore/context.h"

namespace collector {
namespace {

// A JSON number truncated to an integer; 0 for anything else, and for a value no 64-bit
// integer holds.
int64_t TruncatedNumber(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double v = std::trunc(it->get<double>());
  if (!std::isfinite(v) || v < -9.2e18 || v > 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

// A decimal integer with an optional sign, nothing else; none otherwise.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool IsCounted(const std::string& status) {
  return status != "SHELVED" && status != "SHELVED_OFFLOADED" && status != "DELETED";
}

int64_t extractGPUCount(const nlohmann::json& flavor) {
  if (!flavor.is_object()) return 0;
  auto specs = flavor.find("extra_specs");
  if (specs == flavor.end() || !specs->is_object()) return 0;
  auto alias = specs->find("pci_passthrough:alias");
  if (alias == specs->end() || !alias->is_string()) return 0;
  const std::string& text = alias->get_ref<const std::string&>();
  size_t colon = text.find(':');
  if (text.empty() || colon == std::string::npos) return 0;
  return ParseDecimal(std::string_view(text).substr(colon + 1)).value_or(0);
}

Server FromNova(const core::Context& ctx, const nova::Server& s) {
  Server out;
  out.id = s.id;
  nlohmann::json flavor = nlohmann::json::parse(s.flavor, nullptr, false);
  if (flavor.is_object()) {
    out.vcpus = TruncatedNumber(flavor, "vcpus");
    out.ram = TruncatedNumber(flavor, "ram");
    if (auto it = flavor.find("original_name"); it != flavor.end() && it->is_string()) {
      out.flavor_name = it->get<std::string>();
    }
    out.gpu_count = extractGPUCount(flavor);
    if (out.gpu_count < 0) {
      logcore::FromContext(ctx).Warn("negative GPU count in pci_passthrough:alias, treating as 0",
                                     {logcore::Str("server-id", s.id)});
      out.gpu_count = 0;
    }
  }
  if (s.tags) {
    out.microsoft_licensed =
        std::find(s.tags->begin(), s.tags->end(), "microsoft_licensed") != s.tags->end();
  }
  return out;
}

}  // namespace collector
