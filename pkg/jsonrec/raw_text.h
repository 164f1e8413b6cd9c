// A custom codec for a member that keeps a JSON value as its compact text (a payload passed
// on unread). Written back as the JSON it holds; an empty text is written as null, and a text
// that is no JSON as a JSON string of it, so that encoding cannot fail.
#pragma once

#include <string>

#include "pkg/jsonrec/value_codec.h"

namespace jsonrec {

struct RawText {
  template <class J>
  core::Error Decode(const J& j, std::string& out, const Caps& caps) const {
    std::string text = j.dump();
    if (caps.max_len != 0 && text.size() > caps.max_len) {
      return Failure("JSON value of " + std::to_string(text.size()) + " bytes is longer than " +
                     std::to_string(caps.max_len));
    }
    out = std::move(text);
    return {};
  }
  template <class J>
  void Encode(J& j, const std::string& text) const {
    if (text.empty()) return;
    J parsed = J::parse(text, nullptr, /*allow_exceptions=*/false);
    j = parsed.is_discarded() ? J(text) : std::move(parsed);
  }
};

}  // namespace jsonrec
