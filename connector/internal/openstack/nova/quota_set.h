// Compute quotas of a project: the detail set (GET os-quota-sets/{project}/detail), the
// limits (the answer of an update) and the update request (PUT os-quota-sets/{project}).
// Counters that the service no longer reports at the asked microversion read as zero.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "pkg/jsonrec/table_codec.h"

namespace nova {

struct QuotaDetail {
  int64_t in_use = 0;
  int64_t reserved = 0;
  int64_t limit = 0;  // -1: unlimited
};

// The fourteen counters, in the order of the compute API reference.
template <class T>
struct QuotaCounters {
  using Counters = QuotaCounters;

  T fixed_ips{};
  T floating_ips{};
  T injected_file_content_bytes{};
  T injected_file_path_bytes{};
  T injected_files{};
  T key_pairs{};
  T metadata_items{};
  T ram{};
  T security_group_rules{};
  T security_groups{};
  T cores{};
  T instances{};
  T server_groups{};
  T server_group_members{};

  // Calls f(json key, member) for each counter.
  template <class F>
  void ForEach(F&& f) {
    f("fixed_ips", fixed_ips);
    f("floating_ips", floating_ips);
    f("injected_file_content_bytes", injected_file_content_bytes);
    f("injected_file_path_bytes", injected_file_path_bytes);
    f("injected_files", injected_files);
    f("key_pairs", key_pairs);
    f("metadata_items", metadata_items);
    f("ram", ram);
    f("security_group_rules", security_group_rules);
    f("security_groups", security_groups);
    f("cores", cores);
    f("instances", instances);
    f("server_groups", server_groups);
    f("server_group_members", server_group_members);
  }
  template <class F>
  void ForEach(F&& f) const {
    const_cast<QuotaCounters*>(this)->ForEach([&](const char* k, const T& v) { f(k, v); });
  }
};

struct QuotaDetailSet : QuotaCounters<QuotaDetail> {
  std::string id;
};

struct QuotaSet : QuotaCounters<int64_t> {
  std::string id;
};

// Each counter is sent only when set; force only when true.
struct QuotaUpdateOpts : QuotaCounters<std::optional<int64_t>> {
  bool force = false;

  // {"quota_set": {...}}.
  nlohmann::json ToBody() const;
};

}  // namespace nova

JSONREC_DECLARE_CODEC(nova::QuotaDetailSet);
JSONREC_DECLARE_CODEC(nova::QuotaSet);
