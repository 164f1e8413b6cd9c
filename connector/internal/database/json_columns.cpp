#include "connector/internal/database/json_columns.h"

#include <utility>

#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"
#include "pkg/jsonrec/text.h"

namespace database {

// A null group id is refused like any other value that is not a text; an absent one is empty.
constexpr auto JsonFields(jsonrec::Tag<PartnerGroupEntry>) {
  return jsonrec::Fields(
      jsonrec::Optional("admin_group_id", &PartnerGroupEntry::admin_group_id).NullIsValue(),
      jsonrec::Optional("reader_group_id", &PartnerGroupEntry::reader_group_id).NullIsValue());
}

namespace {

// The stored JSON, or null for NULL, the empty text and a JSON null: all three mean empty.
core::Result<nlohmann::json> ParseStored(std::optional<std::string_view> stored) {
  if (!stored || stored->empty()) return nlohmann::json();
  return json_converter::Parse(*stored);
}

// `value` as the column's text: '' when empty, else its JSON.
template <class V>
core::Result<Param> ToText(const V& value, const char* type) {
  if (value.empty()) return Param::Text("");
  auto text = jsonrec::EncodeText(value);
  if (!text.ok()) return core::Wrap(text.error(), std::string(type) + ": failed to marshal");
  return Param::Text(std::move(*text));
}

}  // namespace

core::Result<Param> StringsJSON::ToParam() const { return ToText(values, "StringsJSON"); }

core::Error StringsJSON::Scan(std::optional<std::string_view> stored) {
  auto j = ParseStored(stored);
  if (!j.ok()) return j.error();
  if (j->is_null()) {
    values.clear();
    return {};
  }
  auto decoded = jsonrec::Decode<std::vector<std::string>>(*j);
  if (!decoded.ok()) return decoded.error();
  values = std::move(*decoded);
  return {};
}

core::Result<Param> PartnerGroupsJSON::ToParam() const {
  return ToText(groups, "PartnerGroupsJSON");
}

core::Error PartnerGroupsJSON::Scan(std::optional<std::string_view> stored) {
  auto j = ParseStored(stored);
  if (!j.ok()) return j.error();
  if (j->is_null()) {
    groups.clear();
    return {};
  }
  if (!j->is_object()) return core::New("PartnerGroupsJSON: stored text is not a JSON object");
  auto decoded = jsonrec::Decode<std::map<std::string, PartnerGroupEntry>>(*j);
  if (!decoded.ok()) return decoded.error();
  groups = std::move(*decoded);
  return {};
}

}  // namespace database
