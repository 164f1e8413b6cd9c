// Query values: keys with lists of values, encoded as application/x-www-form-urlencoded.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace urlx {

class Values {
 public:
  std::string Get(const std::string& key) const;
  const std::vector<std::string>* Find(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  void Add(const std::string& key, std::string value);
  void SetAll(const std::string& key, std::vector<std::string> values);
  void Del(const std::string& key);
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  bool empty() const { return m_.empty(); }

  // "k=v&k2=v2", keys sorted, values in their order.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Parses a query; pairs that do not decode are reported, the others kept.
core::Result<Values> ParseQuery(std::string_view q);

// Parses a query, keeping the pairs that decode and dropping the others.
Values ParseQueryKeepValid(std::string_view q);

// Escapes a text for a query key or value: space becomes "+", everything but letters, digits
// and "-_.~" becomes %XX.
std::string QueryEscape(std::string_view s);
core::Result<std::string> QueryUnescape(std::string_view s);

// Decodes %XX escapes (and "+" as space when `plus_is_space`).
core::Result<std::string> Unescape(std::string_view s, bool plus_is_space);

}  // namespace urlx
