// A custom codec for records read leniently: a member whose value does not decode by its
// type's codec is left as it was, and that is no error. For a record where one odd member must
// not cost the others (a published key set whose keys carry members of other kinds, what can
// still be read of a record that failed to decode). Written as its type's codec writes it.
#pragma once

#include <utility>

#include "pkg/jsonrec/container_codec.h"

namespace jsonrec {

struct IfReadable {
  template <class J, class M>
  core::Error Decode(const J& j, M& out, const Caps& caps) const {
    M value{};
    if (ValueCodec<M>::Decode(j, value, caps).ok()) out = std::move(value);
    return {};
  }
  template <class J, class M>
  void Encode(J& j, const M& value) const {
    ValueCodec<M>::Encode(j, value);
  }
};

}  // namespace jsonrec
