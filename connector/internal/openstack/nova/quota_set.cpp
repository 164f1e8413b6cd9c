/*
 * Describes the compute quota records in JSON and encodes the quota update body. The fourteen
 * counters share one field table, which is written once for QuotaCounters<T>. That table serves
 * plain int64_t counters, QuotaDetail counters and optional counters alike. Each set decodes and
 * encodes its counters through its QuotaCounters base and then handles "id" separately, because
 * "id" is not part of the counter table. The four ValueCodec members at the end pass both set
 * types to the same two templates.
 */
#include "connector/internal/openstack/nova/quota_set.h"

#include <nlohmann/json.hpp>

#include "pkg/jsonrec/record.h"

namespace nova {

constexpr auto JsonFields(jsonrec::Tag<QuotaDetail>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("in_use", &QuotaDetail::in_use),
                         Optional("reserved", &QuotaDetail::reserved),
                         Optional("limit", &QuotaDetail::limit));
}

// The counters of every quota record; each set adds its "id".
template <class T>
constexpr auto JsonFields(jsonrec::Tag<QuotaCounters<T>>) {
  using jsonrec::Optional;
  using C = QuotaCounters<T>;
  // With T = std::optional<int64_t>, a counter that is not set is left out of the encoded object;
  // the update test expects only cores and ram to appear.
  return jsonrec::Fields(
      Optional("fixed_ips", &C::fixed_ips), Optional("floating_ips", &C::floating_ips),
      Optional("injected_file_content_bytes", &C::injected_file_content_bytes),
      Optional("injected_file_path_bytes", &C::injected_file_path_bytes),
      Optional("injected_files", &C::injected_files), Optional("key_pairs", &C::key_pairs),
      Optional("metadata_items", &C::metadata_items), Optional("ram", &C::ram),
      Optional("security_group_rules", &C::security_group_rules),
      Optional("security_groups", &C::security_groups), Optional("cores", &C::cores),
      Optional("instances", &C::instances), Optional("server_groups", &C::server_groups),
      Optional("server_group_members", &C::server_group_members));
}

namespace {

// Decodes the counters first and returns their error as it is. A missing or null "id" leaves
// out.id unchanged. An id that fails to decode is wrapped with AtKey so that the error names "id".
template <class Set>
core::Error DecodeQuotaSet(const nlohmann::json& j, Set& out) {
  using Counters = typename Set::Counters;
  // The cast selects the QuotaCounters<T> field table. Counters is the alias that the base
  // declares for itself.
  if (core::Error err = jsonrec::DecodeFields(j, static_cast<Counters&>(out))) return err;
  auto id = j.find("id");
  if (id == j.end() || id->is_null()) return {};
  return jsonrec::AtKey(jsonrec::ValueCodec<std::string>::Decode(*id, out.id, {}), "id");
}

template <class Set>
void EncodeQuotaSet(nlohmann::json& j, const Set& in) {
  using Counters = typename Set::Counters;
  jsonrec::EncodeFields(j, static_cast<const Counters&>(in));
  // "id" is written every time, even when it is empty.
  j["id"] = in.id;
}

}  // namespace

// Encodes only the counters that are set, adds force only when it is true, and wraps the result as
// {"quota_set": ...}. For example, cores 8 and ram -1 give {"quota_set":{"cores":8,"ram":-1}}.
nlohmann::json QuotaUpdateOpts::ToBody() const {
  nlohmann::json s;
  // Unset counters are left out.
  jsonrec::EncodeFields(s, static_cast<const Counters&>(*this));
  if (force) s["force"] = true;
  return {{"quota_set", std::move(s)}};
}

}  // namespace nova

core::Error jsonrec::ValueCodec<nova::QuotaDetailSet>::Decode(const nlohmann::json& j,
                                                              nova::QuotaDetailSet& out,
                                                              const Caps&) {
  return nova::DecodeQuotaSet(j, out);
}
void jsonrec::ValueCodec<nova::QuotaDetailSet>::Encode(nlohmann::json& j,
                                                       const nova::QuotaDetailSet& value) {
  nova::EncodeQuotaSet(j, value);
}
core::Error jsonrec::ValueCodec<nova::QuotaSet>::Decode(const nlohmann::json& j,
                                                        nova::QuotaSet& out, const Caps&) {
  return nova::DecodeQuotaSet(j, out);
}
void jsonrec::ValueCodec<nova::QuotaSet>::Encode(nlohmann::json& j, const nova::QuotaSet& value) {
  nova::EncodeQuotaSet(j, value);
}
