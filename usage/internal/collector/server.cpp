#include "usage/internal/collector/server.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/if_readable.h"
#include "pkg/jsonrec/text.h"
#include "pkg/logcore/context.h"

namespace collector {
namespace {

// A JSON number cut toward zero to an integer; any other value, and a number no 64-bit
// integer holds, leaves the member at 0.
struct TruncatedNumber {
  core::Error Decode(const nlohmann::json& j, int64_t& out, const jsonrec::Caps&) const {
    if (!j.is_number()) return {};
    if (auto n = json_converter::ToInt64(j)) {
      out = *n;
      return {};
    }
    const double v = std::trunc(j.get<double>());
    if (std::isfinite(v) && v >= -9.2e18 && v <= 9.2e18) out = static_cast<int64_t>(v);
    return {};
  }
};

// The flavor embedded in a server record, read leniently: a member of another kind reads as
// empty and costs nothing else.
struct FlavorSpecs {
  std::string pci_alias;
};

struct EmbeddedFlavor {
  int64_t vcpus = 0;
  int64_t ram = 0;
  std::string original_name;
  FlavorSpecs extra_specs;
};

constexpr auto JsonFields(jsonrec::Tag<FlavorSpecs>) {
  return jsonrec::Fields(jsonrec::Optional("pci_passthrough:alias", &FlavorSpecs::pci_alias)
                             .With(jsonrec::IfReadable{}));
}

constexpr auto JsonFields(jsonrec::Tag<EmbeddedFlavor>) {
  using jsonrec::Optional;
  using F = EmbeddedFlavor;
  return jsonrec::Fields(Optional("vcpus", &F::vcpus).With(TruncatedNumber{}),
                         Optional("ram", &F::ram).With(TruncatedNumber{}),
                         Optional("original_name", &F::original_name).With(jsonrec::IfReadable{}),
                         Optional("extra_specs", &F::extra_specs).With(jsonrec::IfReadable{}));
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

// The count of "<alias>:<count>"; 0 without ":" or for a count that does not parse.
int64_t GPUCountOf(const std::string& alias) {
  const size_t colon = alias.find(':');
  if (colon == std::string::npos) return 0;
  return ParseDecimal(std::string_view(alias).substr(colon + 1)).value_or(0);
}

}  // namespace

bool IsCounted(const std::string& status) {
  return status != "SHELVED" && status != "SHELVED_OFFLOADED" && status != "DELETED";
}

int64_t extractGPUCount(const nlohmann::json& flavor) {
  auto f = jsonrec::Decode<EmbeddedFlavor>(flavor);
  return f.ok() ? GPUCountOf(f->extra_specs.pci_alias) : 0;
}

Server FromNova(const core::Context& ctx, const nova::Server& s) {
  Server out;
  out.id = s.id;
  // A flavor that is no JSON object counts as empty.
  auto flavor = jsonrec::DecodeText<EmbeddedFlavor>(s.flavor);
  if (flavor.ok()) {
    out.vcpus = flavor->vcpus;
    out.ram = flavor->ram;
    out.flavor_name = std::move(flavor->original_name);
    out.gpu_count = GPUCountOf(flavor->extra_specs.pci_alias);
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
