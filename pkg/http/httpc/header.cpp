/*
 * Implements Header as a copy-on-write list of fields. Reads go through fields(), which yields a
 * shared empty list when nothing was ever written. Every change goes through Own() first, which
 * allocates the list or clones it while other Header copies still point at it. Names are matched
 * with strx::EqualFold, and a repeated name is stored with the spelling its first field has.
 */
#include "pkg/http/httpc/header.h"

#include <algorithm>
#include <atomic>

#include "pkg/strx/strx.h"

namespace httpc {

const Header::Fields& Header::fields() const {
  static const Fields kNone;
  // The static empty list lets const readers return a reference without allocating for headers
  // that were never written.
  return fields_ ? *fields_ : kNone;
}

Header::Fields& Header::Own() {
  if (!fields_) {
    fields_ = std::make_shared<Fields>();
  } else if (fields_.use_count() > 1) {
    fields_ = std::make_shared<Fields>(*fields_);
  } else {
    // The other headers that shared these fields are gone; their last reads happened before
    // their release of the count, which this fence orders before the change that follows.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *fields_;
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields()) {
    if (strx::EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields()) {
    if (strx::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  const Fields& f = fields();
  return std::any_of(f.begin(), f.end(),
                     [&](const auto& e) { return strx::EqualFold(e.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Fields& f = Own();
  auto it = std::find_if(f.begin(), f.end(),
                         [&](const auto& e) { return strx::EqualFold(e.first, name); });
  if (it == f.end()) {
    f.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Set overwrites the first match in place, keeping its position and spelling, then erases any
  // later fields of that name. For example, {X-A,1},{X-A,2},{Accept} becomes {X-A,3},{Accept}.
  it->second = std::string(value);
  f.erase(std::remove_if(std::next(it), f.end(),
                         [&](const auto& e) { return strx::EqualFold(e.first, name); }),
          f.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  Fields& f = Own();
  for (const auto& e : f) {
    if (strx::EqualFold(e.first, name)) {
      // The spelling is copied before emplace_back, because growing the vector may reallocate it
      // and leave `e` dangling.
      std::string spelling = e.first;
      f.emplace_back(std::move(spelling), std::string(value));
      return;
    }
  }
  f.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  // Nothing to delete: leave shared fields shared.
  if (!Has(name)) return;
  Fields& f = Own();
  f.erase(std::remove_if(f.begin(), f.end(),
                         [&](const auto& e) { return strx::EqualFold(e.first, name); }),
          f.end());
}

}  // namespace httpc
