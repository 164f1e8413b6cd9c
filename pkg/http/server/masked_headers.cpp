/*
 * Replaces the values of credential headers with "***" so headers can be logged, and renders them
 * as one text. Masked copies every field in order and swaps the value of each name that
 * IsCredentialHeader flags. MaskedHeaderText masks first, then groups the fields by name without
 * regard to case, and prints them as map[Name:[v1 v2] ...].
 */
#include "pkg/http/server/masked_headers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

namespace server {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char so that bytes above 127 reach std::tolower as non-negative
  // values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::string_view kMask = "***";

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie" || n == "set-cookie") {
    return true;
  }
  // These are substring tests on the lowercased name, so "X-Auth-Token" and "X-API-Key" both
  // match, as does any longer name that contains a part.
  static constexpr std::array<std::string_view, 5> kParts = {"token", "secret", "password",
                                                             "api-key", "apikey"};
  return std::any_of(kParts.begin(), kParts.end(),
                     [&](std::string_view p) { return n.find(p) != std::string::npos; });
}

Headers Masked(const Headers& headers) {
  Headers out;
  for (const auto& [name, value] : headers) {
    out.Add(name, IsCredentialHeader(name) ? std::string(kMask) : value);
  }
  return out;
}

std::string MaskedHeaderText(const Headers& headers) {
  // Names in first-seen order, each with all its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& [name, value] : Masked(headers)) {
    // The search is linear and lowercases both names on each comparison. The first spelling seen
    // names the group: "Accept: a" then "accept: b" gives "map[Accept:[a b]]".
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return Lower(g.first) == Lower(name); });
    if (it == grouped.end()) {
      grouped.push_back({name, {value}});
    } else {
      it->second.push_back(value);
    }
  }
  // Headers with no fields give "map[]".
  std::string out = "map[";
  for (std::size_t i = 0; i < grouped.size(); ++i) {
    if (i > 0) out += ' ';
    out += grouped[i].first;
    out += ":[";
    for (std::size_t j = 0; j < grouped[i].second.size(); ++j) {
      if (j > 0) out += ' ';
      out += grouped[i].second[j];
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace server
