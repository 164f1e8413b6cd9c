// The "links" member of an object or a list answer: "self", "next", "previous" and their
// like, with its codec for the wire records.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "pkg/jsonrec/decode_error.h"

namespace keystone {

// Links that the service reports as null are left out.
using Links = std::map<std::string, std::string>;

// An object of texts; null values are skipped, other values must be texts.
struct LinksCodec {
  template <class J>
  core::Error Decode(const J& j, Links& out) const {
    if (!j.is_object()) return jsonrec::Mismatch("an object", j.type_name());
    Links links;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_string()) {
        return jsonrec::AtKey(jsonrec::Mismatch("a string", it->type_name()), it.key());
      }
      links[it.key()] = it->template get<std::string>();
    }
    out = std::move(links);
    return {};
  }
  template <class J>
  void Encode(J& j, const Links& links) const {
    j = J::object();
    for (const auto& [name, url] : links) j[name] = url;
  }
};

}  // namespace keystone
