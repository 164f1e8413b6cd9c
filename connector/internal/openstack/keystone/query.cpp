/*
 * Writes list filters into a urlx::Values query, setting each key only for a non-empty string, an
 * engaged optional, a non-empty list or a non-zero int.
 */
#include "connector/internal/openstack/keystone/query.h"

namespace keystone {

void QueryString(urlx::Values& q, const char* key, const std::string& value) {
  if (!value.empty()) q.Set(key, value);
}

void QueryBool(urlx::Values& q, const char* key, const std::optional<bool>& value) {
  if (value) q.Set(key, *value ? "true" : "false");
}

void QueryList(urlx::Values& q, const char* key, const std::vector<std::string>& value) {
  if (value.empty()) return;
  std::string joined;
  for (const std::string& v : value) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  q.Set(key, std::move(joined));
}

void QueryInt(urlx::Values& q, const char* key, int value) {
  // A filter value of 0 therefore cannot be sent.
  if (value != 0) q.Set(key, std::to_string(value));
}

}  // namespace keystone
