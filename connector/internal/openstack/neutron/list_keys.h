// The query keys that most list filters of the networking service share: the page keys and
// the four tag filters. Each key is sent only when set.
#pragma once

#include <string>
#include <vector>

#include "pkg/urlx/query.h"

namespace neutron {

struct PageKeys {
  std::string marker{};  // the id after which the page starts
  int limit = 0;         // items per page; 0: the service's own page size
  std::string sort_key{};
  std::string sort_dir{};  // "asc" or "desc"

  void AddTo(urlx::Values& q) const;
};

// Each list is sent joined with ",".
struct TagFilters {
  std::vector<std::string> tags{};          // "tags": all of them
  std::vector<std::string> tags_any{};      // "tags-any": at least one of them
  std::vector<std::string> not_tags{};      // "not-tags": not all of them
  std::vector<std::string> not_tags_any{};  // "not-tags-any": none of them

  void AddTo(urlx::Values& q) const;
};

}  // namespace neutron
