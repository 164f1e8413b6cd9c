// Lists that span several pages: the first request, then the next-page link of each answer,
// until an answer has no next link or no items. The three link styles of the services:
//   kLinksNext:        {"<items>": [...], "links": {"next": "<absolute URL>"}}        identity
//                      The identity service does not page in fact: it ignores "limit", its
//                      next link is null, and with a list_limit configured it cuts the list
//                      and says so with "truncated": true. A cut list is kListTruncated,
//                      never a partial success: a caller that looks for one resource would
//                      miss it and create a duplicate.
//   kCollectionLinks:  {"<items>": [...], "<items>_links": [{"rel": "next", "href": ...}]}
//                      networking, block storage, compute (links_key names another key)
//   kNextKey:          {"<items>": [...], "next": "/v2/images?marker=..."}           image
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "connector/internal/openstack/sdi/service_client.h"
#include "pkg/core/result.h"

namespace sdi {

// "the identity service truncated the list at its list_limit". Not repeated by the runner:
// the same request gets the same cut list.
extern const core::Error kListTruncated;

enum class PageStyle { kLinksNext, kCollectionLinks, kNextKey };

struct Paging {
  std::string items_key;  // "projects", "networks", ...
  PageStyle style = PageStyle::kLinksNext;
  // kCollectionLinks: the key of the link list; empty: items_key + "_links".
  std::string links_key;
};

// Sends `first` (its accepted statuses default to 200, 204 and 300, also for every later
// page) and follows the next links; returns the items of all pages, in server order, as one
// JSON array (empty when there are none). A failure of any page fails the whole list, and so
// does a kLinksNext answer marked "truncated".
core::Result<nlohmann::json> ListAll(const ServiceClient& client, Call first, const Paging& paging);

}  // namespace sdi
