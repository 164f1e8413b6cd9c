// The tables of the block storage service's objects; apart from the operations so that they
// can be built and fuzzed without the HTTP stack.
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <tuple>

#include "connector/internal/openstack/keystone/time.h"
#include "connector/internal/openstack/sdi/block_storage_quota_sets.h"
#include "connector/internal/openstack/sdi/block_storage_snapshots.h"
#include "connector/internal/openstack/sdi/block_storage_volume_types.h"
#include "connector/internal/openstack/sdi/block_storage_volumes.h"
#include "pkg/jsonrec/record.h"
#include "pkg/jsonrec/text_value.h"

namespace sdi {

namespace {

using ServiceTimes = jsonrec::Each<keystone::ServiceTime>;
using TextValues = jsonrec::Each<jsonrec::TextValue>;

}  // namespace

// Every key is read through Optional; the fake service's attachments in the tests omit keys such
// as "host_name" and "attached_at" and still decode.
constexpr auto JsonFields(jsonrec::Tag<VolumeAttachment>) {
  using jsonrec::Optional;
  using A = VolumeAttachment;
  return jsonrec::Fields(Optional("id", &A::id), Optional("attachment_id", &A::attachment_id),
                         Optional("volume_id", &A::volume_id), Optional("server_id", &A::server_id),
                         Optional("host_name", &A::host_name), Optional("device", &A::device),
                         Optional("attached_at", &A::attached_at));
}

// The two times go through keystone::ServiceTime and the two metadata maps through TextValue, one
// value at a time. "bootable" also goes through TextValue: the tests send the text "true" and read
// back "true" as a text, and a metadata value such as "min_ram": "0" stays the text "0".
constexpr auto JsonFields(jsonrec::Tag<volumeData>) {
  using jsonrec::Optional;
  using V = volumeData;
  return jsonrec::Fields(
      Optional("id", &V::id), Optional("status", &V::status), Optional("size", &V::size),
      Optional("availability_zone", &V::availability_zone),
      Optional("created_at", &V::created_at).With(ServiceTimes{}),
      Optional("updated_at", &V::updated_at).With(ServiceTimes{}),
      Optional("attachments", &V::attachments), Optional("name", &V::name),
      Optional("description", &V::description), Optional("volume_type", &V::volume_type),
      Optional("snapshot_id", &V::snapshot_id), Optional("source_volid", &V::source_volid),
      Optional("backup_id", &V::backup_id), Optional("metadata", &V::metadata).With(TextValues{}),
      Optional("user_id", &V::user_id),
      Optional("bootable", &V::bootable).With(jsonrec::TextValue{}),
      Optional("encrypted", &V::encrypted), Optional("replication_status", &V::replication_status),
      Optional("consistencygroup_id", &V::consistencygroup_id),
      Optional("multiattach", &V::multiattach),
      Optional("volume_image_metadata", &V::volume_image_metadata).With(TextValues{}));
}

// The type's visibility is read from two keys into two members. In the tests a public type reads
// is_public true, and a type created with "is_public": false reads public_access false.
constexpr auto JsonFields(jsonrec::Tag<volumeTypeData>) {
  using jsonrec::Optional;
  using T = volumeTypeData;
  return jsonrec::Fields(
      Optional("id", &T::id), Optional("name", &T::name), Optional("description", &T::description),
      Optional("extra_specs", &T::extra_specs).With(TextValues{}),
      Optional("is_public", &T::is_public), Optional("qos_specs_id", &T::qos_specs_id),
      Optional("os-volume-type-access:is_public", &T::public_access));
}

// The named counters; every other integer member of the answer is kept in `extra`.
constexpr auto JsonFields(jsonrec::Tag<QuotaSet>) {
  using jsonrec::Optional;
  using Q = QuotaSet;
  // These keys also make up the set of named keys in Decode below, so a counter added here is no
  // longer copied into `extra`.
  return jsonrec::Fields(
      Optional("id", &Q::id), Optional("volumes", &Q::volumes),
      Optional("snapshots", &Q::snapshots), Optional("gigabytes", &Q::gigabytes),
      Optional("per_volume_gigabytes", &Q::per_volume_gigabytes), Optional("backups", &Q::backups),
      Optional("backup_gigabytes", &Q::backup_gigabytes), Optional("groups", &Q::groups));
}

// The project id comes only from the extended-attribute key; the tests expect it filled with the
// owning project.
constexpr auto JsonFields(jsonrec::Tag<Snapshot>) {
  using jsonrec::Optional;
  using S = Snapshot;
  return jsonrec::Fields(Optional("id", &S::id), Optional("name", &S::name),
                         Optional("description", &S::description), Optional("status", &S::status),
                         Optional("volume_id", &S::volume_id), Optional("size", &S::size),
                         Optional("os-extended-snapshot-attributes:project_id", &S::project_id),
                         Optional("metadata", &S::metadata).With(TextValues{}),
                         Optional("created_at", &S::created_at).With(ServiceTimes{}),
                         Optional("updated_at", &S::updated_at).With(ServiceTimes{}));
}

}  // namespace sdi

// QuotaSet gets no table codec here: its ValueCodec below adds the `extra` keys around the table.
JSONREC_DEFINE_TABLE_CODEC(sdi::volumeData)
JSONREC_DEFINE_TABLE_CODEC(sdi::volumeTypeData)
JSONREC_DEFINE_TABLE_CODEC(sdi::Snapshot)

core::Error jsonrec::ValueCodec<sdi::QuotaSet>::Decode(const nlohmann::json& j, sdi::QuotaSet& out,
                                                       const Caps&) {
  // The named counters are decoded first; an error among them returns before `extra` is touched.
  if (core::Error err = DecodeFields(j, out)) return err;
  // Clearing keeps keys from an earlier answer out of a reused QuotaSet.
  out.extra.clear();
  std::set<std::string_view> named;
  // Collects the "key" of each entry of the field table, so the two lists cannot drift apart.
  std::apply([&](const auto&... f) { (named.insert(f.key), ...); },
             JsonFields(Tag<sdi::QuotaSet>{}));
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Named keys and non-integer values are skipped. For example, "id" is skipped and "snapshots":
    // 10 is a named key, but "gigabytes_slow": -1 lands in extra["gigabytes_slow"].
    if (named.count(it.key()) || !it->is_number_integer()) continue;
    int64_t value = 0;
    // A failing value is reported together with its key.
    if (core::Error err = ValueCodec<int64_t>::Decode(*it, value, {})) return AtKey(err, it.key());
    out.extra[it.key()] = value;
  }
  return {};
}

// The named fields are written first and `extra` after them, so here an extra key with a named
// key's name overwrites it, the opposite of QuotaSetUpdateOpts::ToBody.
void jsonrec::ValueCodec<sdi::QuotaSet>::Encode(nlohmann::json& j, const sdi::QuotaSet& value) {
  EncodeFields(j, value);
  for (const auto& [key, n] : value.extra) j[key] = n;
}
