/*
 * Decodes an installers document and picks the appliance archive out of it. The JSON is parsed
 * under byte and depth caps. A null root gives an empty document, and a root that is not an object
 * fails. Field tables then fill KelpAgent and KelpInstallersDoc, with custom codecs for "size" and
 * for null items. FindAgent serves only the appliance id and hands over to FindKPXAppliance, which
 * returns the first agent in document order that meets every criterion.
 */
#include "virtual-appliance-deployer/deployment/download/installers_doc.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"
#include "pkg/strx/strx.h"

namespace download {

namespace {

using nlohmann::json;

// "size": any JSON integer that fits 64 signed bits, named so in the error.
struct sizeCodec {
  template <class J>
  core::Error Decode(const J& j, int64_t& out) const {
    // A value that is not an integer, or is out of the 64-bit range, leaves `out` unchanged and
    // fails.
    const std::optional<int64_t> v = json_converter::ToInt64(j);
    if (!v) return jsonrec::Failure("expected a 64-bit integer");
    out = *v;
    return {};
  }
  template <class J>
  void Encode(J& j, int64_t v) const {
    j = v;
  }
};

}  // namespace

// A known key with null keeps the member's zero value; other keys are ignored.
constexpr auto JsonFields(jsonrec::Tag<KelpAgent>) {
  return jsonrec::Fields(jsonrec::Optional("url", &KelpAgent::url),
                         jsonrec::Optional("system", &KelpAgent::system),
                         jsonrec::Optional("language", &KelpAgent::language),
                         jsonrec::Optional("real_language", &KelpAgent::real_lang),
                         jsonrec::Optional("white_labeled", &KelpAgent::white_labeled),
                         jsonrec::Optional("is_appliance", &KelpAgent::is_appliance),
                         jsonrec::Optional("size", &KelpAgent::size).With(sizeCodec{}));
}

namespace {

// An item of "agents": a null stands for an agent with zero values.
struct nullableAgentCodec {
  template <class J>
  core::Error Decode(const J& j, KelpAgent& out) const {
    // A null item leaves `out` at its zero values; such an agent then fails the criteria of
    // FindKPXAppliance.
    if (j.is_null()) return {};
    return jsonrec::DecodeInto(j, out);
  }
  template <class J>
  void Encode(J& j, const KelpAgent& agent) const {
    jsonrec::ValueCodec<KelpAgent>::Encode(j, agent);
  }
};

}  // namespace

constexpr auto JsonFields(jsonrec::Tag<KelpInstallersDoc>) {
  return jsonrec::Fields(jsonrec::Optional("agents", &KelpInstallersDoc::agents)
                             .With(jsonrec::Each<nullableAgentCodec>{}));
}

core::Result<KelpInstallersDoc> ParseInstallersDoc(std::string_view text) {
  auto parsed = json_converter::Parse(
      text, json_converter::Limits{kMaxInstallersDocBytes, json_converter::kMaxDepth});
  if (!parsed.ok()) return parsed.error();
  const json& root = *parsed;
  // A document of just "null" has no agents, so lookups then fail with "not found".
  if (root.is_null()) return KelpInstallersDoc{};
  if (!root.is_object()) return core::New("document: expected an object");
  return jsonrec::Decode<KelpInstallersDoc>(root);
}

core::Result<KelpAgent> KelpInstallersDoc::FindAgent(std::string_view component_id) const {
  if (component_id != kApplianceComponentID) {
    return core::New(fmt::format("unknown component ID {}", strx::Quote(component_id)));
  }
  return FindKPXAppliance();
}

core::Result<KelpAgent> KelpInstallersDoc::FindKPXAppliance() const {
  for (const KelpAgent& a : agents) {
    // "real_language" counts only when "language" is empty or missing.
    const std::string& lang = a.language.empty() ? a.real_lang : a.language;
    if (!a.is_appliance || a.system != kApplianceSystem || lang != kApplianceLanguage ||
        a.white_labeled || a.url.empty()) {
      continue;
    }
    const size_t slash = a.url.rfind('/');
    const std::string_view file = slash == std::string::npos
                                      ? std::string_view(a.url)
                                      : std::string_view(a.url).substr(slash + 1);
    if (file == kApplianceFileName) return a;
  }
  return core::New(
      fmt::format("KPXAppliance not found. Criteria: is_appliance=true, system={}, language={}, "
                  "white_labeled=false, file={}",
                  strx::Quote(kApplianceSystem), strx::Quote(kApplianceLanguage),
                  strx::Quote(kApplianceFileName)));
}

}  // namespace download
