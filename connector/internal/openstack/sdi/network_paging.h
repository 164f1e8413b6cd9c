// How the networking service pages its lists: the items under the collection key and the
// next page's link under "<collection key>_links" ({"rel": "next", "href": ...}).
#pragma once

#include <string>

#include "connector/internal/openstack/sdi/paging.h"

namespace sdi {

inline Paging NetworkPaging(std::string items_key) {
  return Paging{std::move(items_key), PageStyle::kCollectionLinks, ""};
}

}  // namespace sdi
