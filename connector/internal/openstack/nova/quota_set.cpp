#include "connector/internal/openstack/nova/quota_set.h"

#include "connector/internal/openstack/nova/fields.h"

namespace nova {

void from_json(const nlohmann::json& j, QuotaDetailSet& q) {
  q.id = Member<std::string>(j, "id");
  q.ForEach([&](const char* key, QuotaDetail& d) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    d.in_use = Member<int64_t>(*it, "in_use");
    d.reserved = Member<int64_t>(*it, "reserved");
    d.limit = Member<int64_t>(*it, "limit");
  });
}

void from_json(const nlohmann::json& j, QuotaSet& q) {
  q.id = Member<std::string>(j, "id");
  q.ForEach([&](const char* key, int64_t& v) { v = Member<int64_t>(j, key); });
}

nlohmann::json QuotaUpdateOpts::ToBody() const {
  nlohmann::json s = nlohmann::json::object();
  ForEach([&](const char* key, const std::optional<int64_t>& v) {
    if (v) s[key] = *v;
  });
  if (force) s["force"] = true;
  return {{"quota_set", std::move(s)}};
}

}  // namespace nova
