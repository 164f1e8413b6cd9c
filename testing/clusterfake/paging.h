// Paging of the service fakes' lists by "marker" and "limit", as the OpenStack services page:
// a page starts after the item whose "id" is the marker and holds at most `limit` items; a full
// page is followed by a link to the next one. The fakes differ in their texts and their links'
// shapes, not in which items a page holds.
//
//   auto page = clusterfake::PageAfter(items, marker, limit);
//   if (!page) return BadRequest("marker [" + *marker + "] not found");
//   for (size_t i = page->from; i < page->to; ++i) out.push_back(items[i]);
//   if (page->full) next.Set("marker", items[page->to - 1]["id"]...);
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/http/server/request.h"
#include "pkg/urlx/query.h"

namespace clusterfake {

// The items [from, to) of a list.
struct MarkerPage {
  size_t from = 0;
  size_t to = 0;
  // A limit was given and the page holds that many items: the list may go on.
  bool full = false;
};

// The page of at most `limit` items (0: all the rest) that starts `skip` items after the item
// whose "id" is `marker` (at the start without a marker); none when no item has that id.
std::optional<MarkerPage> PageAfter(const std::vector<nlohmann::json>& items,
                                    const std::optional<std::string>& marker, size_t limit,
                                    size_t skip = 0);

// The query's "marker", none when it has none.
std::optional<std::string> MarkerOf(const urlx::Values& q);

// The address of the request's list with the query `q`, as the services write their links:
// "http://<Host><path>?<q>".
std::string ListLink(const server::Request& req, const urlx::Values& q);

}  // namespace clusterfake
