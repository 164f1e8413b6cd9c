// Lists that span several pages: the first request, then the next-page link of each answer,
// until an answer has no next link or no items. The three link styles of the services:
//   kLinksNext:        {"<items>": [...], "links": {"next": "<absolute URL>"}}        identity
//   kCollectionLinks:  {"<items>": [...], "<items>_links": [{"rel": "next", "href": ...}]}
//                      networking, block storage, compute (links_key names another key)
//   kNextKey:          {"<items>": [...], "next": "/v2/images?marker=..."}           image
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "connector/internal/openstack/sdi/service_client.h"
#include "pkg/core/result.h"

namespace sdi {

enum class PageStyle { kLinksNext, kCollectionLinks, kNextKey };

struct Paging {
  std::string items_key;  // "projects", "networks", ...
  PageStyle style = PageStyle::kLinksNext;
  // kCollectionLinks: the key of the link list; empty: items_key + "_links".
  std::string links_key;
};

// Sends `first` (its accepted statuses default to 200, 204 and 300, also for every later
// page) and follows the next links; returns the items of all pages, in server order, as one
// JSON array (empty when there are none). A failure of any page fails the whole list.
core::Result<nlohmann::json> ListAll(const ServiceClient& client, Call first, const Paging& paging);

}  // namespace sdi
