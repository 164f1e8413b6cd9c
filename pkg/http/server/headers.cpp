/*
 * Implements the header list with linear scans that compare names case-insensitively. Set removes
 * every field of that name and then appends one, so the replaced field moves to the end of the
 * list.
 */
#include "pkg/http/server/headers.h"

#include <algorithm>

#include "pkg/strx/strx.h"

namespace server {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  // Deleting an absent name leaves the list unchanged.
  std::erase_if(fields_, [&](const Field& f) { return strx::EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (strx::EqualFold(f.first, name)) return f.second;
  }
  return {};
}

// Matches come back in insertion order, and the vector is empty when none match.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (strx::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return strx::EqualFold(f.first, name); });
}

}  // namespace server
