/*
 * Keeps registered collectors in a mutex-guarded list. Register checks a newcomer's descriptors
 * against each other and against every registered collector's before appending it. Collect copies
 * the list under the lock, gathers without it, and merges families by name.
 */
#include "pkg/scribe/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "pkg/strx/strx.h"

namespace scribe {

namespace {

std::string DescText(const Desc& d) {
  // Constant labels follow map key order, and values are quoted: name y with m set to a"b and a
  // newline gives y{m="a\"b\n"}.
  std::string out = d.name + "{";
  bool first = true;
  for (const auto& [k, v] : d.const_labels) {
    if (!first) out += ',';
    first = false;
    out += k + "=" + strx::Quote(v);
  }
  return out + "}";
}

}  // namespace

core::Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return core::New("cannot register a null metrics collector");
  // The newcomer is described before the lock is taken, so its Describe never runs while mu_ is
  // held.
  std::vector<Desc> descs = c->Describe();
  std::lock_guard lock(mu_);
  for (const auto& existing : collectors_) {
    if (existing == c) return core::New("duplicate metrics collector registration attempted");
  }
  for (size_t i = 0; i < descs.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (descs[k] == descs[i]) {
        return core::New(
            fmt::format("descriptor {} is repeated within the collector", DescText(descs[i])));
      }
    }
  }
  for (const auto& existing : collectors_) {
    // Every registered collector is described again on each registration; no descriptors are
    // cached.
    for (const Desc& e : existing->Describe()) {
      for (const Desc& d : descs) {
        if (e == d) {
          return core::New(fmt::format(
              "a previously registered descriptor {} has the same name and constant labels",
              DescText(d)));
        }
      }
    }
  }
  collectors_.push_back(std::move(c));
  return {};
}

bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  std::lock_guard lock(mu_);
  auto it = std::find(collectors_.begin(), collectors_.end(), c);
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<std::shared_ptr<Collector>> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = collectors_;
  }
  std::map<std::string, prometheus::MetricFamily> merged;
  for (const auto& c : snapshot) {
    for (auto& fam : c->Collect()) {
      // Families with no series are dropped, so they never reach the output.
      if (fam.metric.empty()) continue;
      // A later family with the same name adds only its series, and the first family's help and
      // type are kept. For example, x{m="1"} then x{m="2"} give one family x with two series.
      auto [it, inserted] = merged.try_emplace(fam.name, fam);
      if (!inserted) {
        it->second.metric.insert(it->second.metric.end(), fam.metric.begin(), fam.metric.end());
      }
    }
  }
  std::vector<prometheus::MetricFamily> out;
  out.reserve(merged.size());
  for (auto& [name, fam] : merged) out.push_back(std::move(fam));
  return out;
}

}  // namespace scribe
