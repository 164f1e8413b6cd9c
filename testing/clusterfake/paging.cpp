/*
 * PageAfter finds the marker by a linear search on each item's "id", then turns marker, skip and
 * limit into a half-open range [from, to). MarkerOf and ListLink read the query's marker and
 * rebuild the request's address for next-page links.
 */
#include "testing/clusterfake/paging.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace clusterfake {

std::optional<MarkerPage> PageAfter(const std::vector<nlohmann::json>& items,
                                    const std::optional<std::string>& marker, size_t limit,
                                    size_t skip) {
  size_t from = 0;
  if (marker) {
    auto at = std::find_if(items.begin(), items.end(), [&](const nlohmann::json& item) {
      auto id = item.find("id");
      return id != item.end() && *id == *marker;
    });
    if (at == items.end()) return std::nullopt;
    from = static_cast<size_t>(at - items.begin()) + 1;
  }
  MarkerPage page;
  // Worked example: 10 items, marker at index 3, skip 2 and limit 4 give from 6, to 10 and full
  // true. With limit 5, to is clamped to 10 and full is false.
  page.from = std::min(items.size(), from + std::min(skip, items.size()));
  page.to = limit == 0 ? items.size() : std::min(items.size(), page.from + limit);
  page.full = limit > 0 && page.to - page.from == limit;
  return page;
}

std::optional<std::string> MarkerOf(const urlx::Values& q) {
  if (!q.Has("marker")) return std::nullopt;
  return q.Get("marker");
}

std::string ListLink(const server::Request& req, const urlx::Values& q) {
  return "http://" + req.headers.Get("Host") + req.path + "?" + q.Encode();
}

}  // namespace clusterfake
