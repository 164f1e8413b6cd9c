#include "connector/internal/database/json_columns.h"

#include <nlohmann/json.hpp>

namespace database {

namespace {

core::Error JSONError(const std::exception& e) { return core::New(e.what()); }

}  // namespace

core::Result<Param> StringsJSON::ToParam() const {
  if (values.empty()) return Param::Text("");
  try {
    return Param::Text(nlohmann::json(values).dump());
  } catch (const std::exception& e) {
    return core::Wrap(JSONError(e), "StringsJSON: failed to marshal");
  }
}

core::Error StringsJSON::Scan(std::optional<std::string_view> stored) {
  if (!stored || stored->empty()) {
    values.clear();
    return {};
  }
  try {
    auto j = nlohmann::json::parse(*stored);
    if (j.is_null()) {
      values.clear();
      return {};
    }
    values = j.get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return JSONError(e);
  }
  return {};
}

core::Result<Param> PartnerGroupsJSON::ToParam() const {
  if (groups.empty()) return Param::Text("");
  try {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [partner, entry] : groups) {
      obj[partner] = {{"admin_group_id", entry.admin_group_id},
                      {"reader_group_id", entry.reader_group_id}};
    }
    return Param::Text(obj.dump());
  } catch (const std::exception& e) {
    return core::Wrap(JSONError(e), "PartnerGroupsJSON: failed to marshal");
  }
}

core::Error PartnerGroupsJSON::Scan(std::optional<std::string_view> stored) {
  if (!stored || stored->empty()) {
    groups.clear();
    return {};
  }
  try {
    auto j = nlohmann::json::parse(*stored);
    if (j.is_null()) {
      groups.clear();
      return {};
    }
    if (!j.is_object()) return core::New("PartnerGroupsJSON: stored text is not a JSON object");
    std::map<std::string, PartnerGroupEntry> out;
    for (const auto& [partner, entry] : j.items()) {
      PartnerGroupEntry e;
      if (entry.contains("admin_group_id"))
        e.admin_group_id = entry.at("admin_group_id").get<std::string>();
      if (entry.contains("reader_group_id")) {
        e.reader_group_id = entry.at("reader_group_id").get<std::string>();
      }
      out.emplace(partner, std::move(e));
    }
    groups = std::move(out);
  } catch (const std::exception& e) {
    return JSONError(e);
  }
  return {};
}

}  // namespace database
