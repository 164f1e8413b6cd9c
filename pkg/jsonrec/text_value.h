// A custom codec for a text member that the service may also send as another JSON value: a
// JSON string is kept as it is, any other value as its compact JSON text ({"a":1}, 42, true).
// Written back as a JSON string.
#pragma once

#include <string>

#include "pkg/jsonrec/decode_error.h"
#include "pkg/jsonrec/field.h"

namespace jsonrec {

struct TextValue {
  template <class J>
  core::Error Decode(const J& j, std::string& out, const Caps& caps) const {
    std::string text = j.is_string() ? j.template get<std::string>() : j.dump();
    if (caps.max_len != 0 && text.size() > caps.max_len) {
      return Failure("text of " + std::to_string(text.size()) + " bytes is longer than " +
                     std::to_string(caps.max_len));
    }
    out = std::move(text);
    return {};
  }
  template <class J>
  void Encode(J& j, const std::string& text) const {
    j = text;
  }
};

}  // namespace jsonrec
