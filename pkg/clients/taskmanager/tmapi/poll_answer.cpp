#include "pkg/clients/taskmanager/tmapi/poll_answer.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/parse.h"

namespace tmapi {
namespace {

using json = nlohmann::json;

const std::string* Text(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// What can be read of a record that does not decode, each member on its own.
PolledItem Salvage(const json& item, core::Error err) {
  PolledItem p;
  p.decode_error = std::move(err);
  if (const std::string* id = Text(item, "idString")) {
    auto v = ParseStringIntID(*id);
    if (v.ok()) {
      p.data.id_string.value = *v;
      p.id_known = true;
    }
  }
  if (const std::string* s = Text(item, "uuid")) p.data.uuid = *s;
  if (const std::string* s = Text(item, "type")) p.data.type = *s;
  if (const std::string* s = Text(item, "queue")) p.data.queue = *s;
  if (item.is_object()) {
    auto t = item.find("tenant");
    if (t != item.end()) {
      if (const std::string* s = Text(*t, "id")) p.data.tenant.id = *s;
    }
  }
  return p;
}

}  // namespace

core::Result<std::vector<PolledItem>> DecodePollAnswer(std::string_view body) {
  auto parsed = json_converter::Parse(body);
  if (!parsed.ok()) return parsed.error();
  const json& root = *parsed;
  if (!root.is_object())
    return core::New("cannot decode JSON " + std::string(root.type_name()) +
                     " into the long-poll answer");
  std::vector<PolledItem> out;
  auto items = root.find("items");
  if (items == root.end() || items->is_null()) return out;
  if (!items->is_array()) return core::New("\"items\" is not a list");
  for (const json& item : *items) {
    PolledItem p;
    try {
      from_json(item, p.data);
      p.id_known = true;
    } catch (const std::exception& e) {
      p = Salvage(item, core::New(std::string("failed to decode task: ") + e.what()));
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tmapi
