// Header: the header fields of a request or response. Names compare case-insensitively; the
// spelling of the first Set or Add of a name is kept for the wire.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpc {

class Header {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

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

  bool empty() const { return !fields_ || fields_->empty(); }
  // The fields in order, one entry per value.
  const Fields& fields() const;

 private:
  // The fields for a change: this header's own, copied first when another header shares them.
  Fields& Own();

  // Copies of a header share their fields until one of them changes: a request passes through
  // every stage of the client chain as a copy, and most stages leave the header as it is.
  std::shared_ptr<Fields> fields_;
};

}  // namespace httpc
