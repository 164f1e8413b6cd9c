// Header: the header fields of a request or response. Names compare case-insensitively; the
// spelling of the first Set or Add of a name is kept for the wire.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpc {

class Header {
 public:
  // The first value of `name`, or the empty string.
  std::string Get(std::string_view name) const;
  // All values of `name`, in the order they were added.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces all values of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  // The fields in order, one entry per value.
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace httpc
