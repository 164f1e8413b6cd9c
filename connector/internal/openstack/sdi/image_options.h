// The request records of the image operations: the create record and the list query with
// image properties.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/urlx/query.h"

namespace sdi {

// The body of "images.create": each key is sent only when set; every property becomes a key
// of its own at the top level of the image object.
struct ImageCreateOpts {
  std::string name{};  // required
  std::string id{};
  std::string visibility{};
  std::optional<bool> os_hidden{};
  std::vector<std::string> tags{};
  std::string container_format{};
  std::string disk_format{};
  std::optional<int> min_disk{};
  std::optional<int> min_ram{};
  std::optional<bool> is_protected{};  // "protected"
  std::map<std::string, std::string> properties{};

  // The image object; an empty name is refused.
  core::Result<nlohmann::json> ToBody() const;
};

// The standard filters of an image list; each is sent only when set.
struct ImageListOpts {
  std::string id{};
  int limit = 0;
  std::string marker{};
  std::string name{};
  std::string visibility{};
  std::optional<bool> os_hidden{};
  std::string member_status{};
  std::string owner{};
  std::string status{};
  int64_t size_min = 0;
  int64_t size_max = 0;
  std::string sort{};
  std::string sort_key{};
  std::string sort_dir{};
  std::vector<std::string> tags{};  // one "tag" key each
  std::string created_at{};
  std::string updated_at{};
  std::string container_format{};
  std::string disk_format{};

  urlx::Values ToQuery() const;
};

// An image list that also filters by image properties (name = value).
struct ImageListOptsWithProperties : ImageListOpts {
  std::map<std::string, std::string> properties{};

  // The standard keys and one key per property (a property named like a standard key
  // replaces it).
  urlx::Values ToQuery() const;
  // "?" and the keys of ToQuery in alphabetical order, each value URL-encoded; empty when no
  // key is set.
  std::string ToImageListQuery() const;
};

}  // namespace sdi
