#include "virtual-appliance-deployer/deployment/download/installers_doc.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/json_converter/parse.h"
#include "pkg/strx/strx.h"

namespace download {

namespace {

using nlohmann::json;

core::Error TypeError(std::string_view where, std::string_view want) {
  return core::New(fmt::format("{}: expected {}", where, want));
}

core::Error ReadString(const json& obj, const char* key, std::string_view where, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(fmt::format("{}.{}", where, key), "a string");
  out = it->get<std::string>();
  return {};
}

core::Error ReadBool(const json& obj, const char* key, std::string_view where, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(fmt::format("{}.{}", where, key), "a boolean");
  out = it->get<bool>();
  return {};
}

core::Error ReadInt64(const json& obj, const char* key, std::string_view where, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto v = json_converter::ToInt64(*it);
  if (!v) return TypeError(fmt::format("{}.{}", where, key), "a 64-bit integer");
  out = *v;
  return {};
}

core::Result<KelpAgent> DecodeAgent(const json& j, size_t index) {
  KelpAgent a;
  const std::string where = fmt::format("agents[{}]", index);
  if (j.is_null()) return a;
  if (!j.is_object()) return TypeError(where, "an object");
  if (auto err = ReadString(j, "url", where, a.url)) return err;
  if (auto err = ReadString(j, "system", where, a.system)) return err;
  if (auto err = ReadString(j, "language", where, a.language)) return err;
  if (auto err = ReadString(j, "real_language", where, a.real_lang)) return err;
  if (auto err = ReadBool(j, "white_labeled", where, a.white_labeled)) return err;
  if (auto err = ReadBool(j, "is_appliance", where, a.is_appliance)) return err;
  if (auto err = ReadInt64(j, "size", where, a.size)) return err;
  return a;
}

}  // namespace

core::Result<KelpInstallersDoc> ParseInstallersDoc(std::string_view text) {
  auto parsed = json_converter::Parse(
      text, json_converter::Limits{kMaxInstallersDocBytes, json_converter::kMaxDepth});
  if (!parsed.ok()) return parsed.error();
  const json& root = *parsed;
  KelpInstallersDoc doc;
  if (root.is_null()) return doc;
  if (!root.is_object()) return TypeError("document", "an object");
  auto it = root.find("agents");
  if (it == root.end() || it->is_null()) return doc;
  if (!it->is_array()) return TypeError("agents", "an array");
  doc.agents.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    auto agent = DecodeAgent((*it)[i], i);
    if (!agent.ok()) return agent.error();
    doc.agents.push_back(std::move(*agent));
  }
  return doc;
}

core::Result<KelpAgent> KelpInstallersDoc::FindAgent(std::string_view component_id) const {
  if (component_id != kApplianceComponentID) {
    return core::New(fmt::format("unknown component ID {}", strx::Quote(component_id)));
  }
  return FindKPXAppliance();
}

core::Result<KelpAgent> KelpInstallersDoc::FindKPXAppliance() const {
  for (const KelpAgent& a : agents) {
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
