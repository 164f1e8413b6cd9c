// A custom codec for a member whose type is only a name: built from the text, written back
// with its str() (an error domain, for instance). The text's caps and error texts are those of
// a plain text member.
#pragma once

#include <string>

#include "pkg/jsonrec/field.h"
#include "pkg/jsonrec/value_codec.h"

namespace jsonrec {

struct NamedText {
  template <class J, class T>
  core::Error Decode(const J& j, T& out, const Caps& caps) const {
    std::string name;
    if (core::Error err = ValueCodec<std::string>::Decode(j, name, caps)) return err;
    out = T(std::move(name));
    return {};
  }
  template <class J, class T>
  void Encode(J& j, const T& named) const {
    j = named.str();
  }
};

}  // namespace jsonrec
