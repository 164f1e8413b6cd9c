/*
 * Gathers every fake's resources into one map keyed by kind and id, and compares two such
 * snapshots. Of() has each fake put its own objects. Diff() walks the union of kinds and reports
 * the removed, changed and added ids.
 */
#include "testing/clusterfake/inventory.h"

#include "testing/clusterfake/cluster.h"

namespace clusterfake {

Inventory Inventory::Of(Cluster& cluster) {
  Inventory inv;
  cluster.identity().Snapshot(inv);
  cluster.neutron().Snapshot(inv);
  cluster.nova().Snapshot(inv);
  cluster.cinder().Snapshot(inv);
  cluster.glance().Snapshot(inv);
  // The panel's resources count only while its server runs.
  if (cluster.PanelRunning()) cluster.panel().resources().Snapshot(inv);
  return inv;
}

void Inventory::Put(const std::string& kind, const std::string& id, nlohmann::json object) {
  // A second Put of the same kind and id replaces the object.
  items[kind][id] = std::move(object);
}

size_t Inventory::Count(const std::string& kind) const {
  auto it = items.find(kind);
  return it == items.end() ? 0 : it->second.size();
}

std::vector<nlohmann::json> Inventory::Where(const std::string& kind, const std::string& key,
                                             const nlohmann::json& value) const {
  std::vector<nlohmann::json> out;
  auto it = items.find(kind);
  if (it == items.end()) return out;
  for (const auto& [id, o] : it->second) {
    // Equality is JSON equality, so the number 1 does not match the string "1".
    if (o.is_object() && o.contains(key) && o[key] == value) out.push_back(o);
  }
  return out;
}

std::vector<std::string> Diff(const Inventory& before, const Inventory& after) {
  // Keyed by "kind id" so the output comes out in that order, whichever side a line came from.
  std::map<std::string, std::string> lines;  // sorted by "kind id"
  // Static so that the reference `of` returns for an absent kind stays valid.
  static const std::map<std::string, nlohmann::json> kNone;
  auto of = [](const Inventory& inv,
               const std::string& kind) -> const std::map<std::string, nlohmann::json>& {
    auto it = inv.items.find(kind);
    return it == inv.items.end() ? kNone : it->second;
  };
  // The union of both sides' kinds, so a kind present only before or only after still yields
  // lines.
  std::map<std::string, bool> kinds;
  for (const auto& [k, _] : before.items) kinds[k] = true;
  for (const auto& [k, _] : after.items) kinds[k] = true;
  for (const auto& [kind, _] : kinds) {
    const auto& b = of(before, kind);
    const auto& a = of(after, kind);
    for (const auto& [id, obj] : b) {
      auto it = a.find(id);
      if (it == a.end()) {
        lines[kind + " " + id] = "- " + kind + " " + id;
      } else if (it->second != obj) {
        lines[kind + " " + id] = "~ " + kind + " " + id;
      }
    }
    for (const auto& [id, obj] : a) {
      // An id found only in `after`: with before {a} and after {a, b}, this adds "+ kind b".
      if (!b.count(id)) lines[kind + " " + id] = "+ " + kind + " " + id;
    }
  }
  std::vector<std::string> out;
  for (auto& [_, l] : lines) out.push_back(std::move(l));
  return out;
}

void PrintTo(const Inventory& inv, std::ostream* os) {
  for (const auto& [kind, objs] : inv.items) {
    for (const auto& [id, _] : objs) *os << kind << " " << id << "\n";
  }
}

}  // namespace clusterfake
