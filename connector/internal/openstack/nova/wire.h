// Codecs of the compute service's members that no plain value codec reads: texts kept as the
// service wrote them, ids sent as numbers by older microversions, sizes sent as "", members
// read only in their documented kind or through an object of their own. The networking service
// and the login's catalog use the last two as well.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "pkg/jsonrec/decode_error.h"
#include "pkg/jsonrec/record.h"
#include "pkg/jsonrec/value_codec.h"

namespace nova {

// An object kept as its compact JSON text; any other value (the "" of a server booted from a
// volume) reads as "{}".
struct ObjectText {
  template <class J>
  core::Error Decode(const J& j, std::string& out) const {
    out = j.is_object() ? j.dump() : "{}";
    return {};
  }
  template <class J>
  void Encode(J& j, const std::string& text) const {
    J parsed = J::parse(text, nullptr, /*allow_exceptions=*/false);
    j = parsed.is_object() ? std::move(parsed) : J::object();
  }
};

// An id reported as a number (before microversion 2.53) or as a text: a number keeps its
// digits, whatever its size.
struct IdText {
  template <class J>
  core::Error Decode(const J& j, std::string& out) const {
    if (j.is_number_integer()) {
      out = j.dump();
      return {};
    }
    if (!j.is_string()) return jsonrec::Mismatch("an id text or integer", j.type_name());
    out = j.template get<std::string>();
    return {};
  }
  template <class J>
  void Encode(J& j, const std::string& id) const {
    j = id;
  }
};

// A whole number, or a text ("" for none), which reads as 0.
struct IntOrText {
  template <class J>
  core::Error Decode(const J& j, int& out, const jsonrec::Caps& caps) const {
    if (j.is_string()) {
      out = 0;
      return {};
    }
    return jsonrec::ValueCodec<int>::Decode(j, out, caps);
  }
  template <class J>
  void Encode(J& j, int v) const {
    j = v;
  }
};

// A member sent as an object of its own that holds it: {"name": "default"} for a security
// group named "default". Read and written through that object's record R (with a field table),
// of which only the member is kept:
//   .With(InObject<&SecurityGroupRef::name>{})
template <auto Member>
struct InObject;

template <class R, class V, V R::*Member>
struct InObject<Member> {
  template <class J>
  core::Error Decode(const J& j, V& out) const {
    R object{};
    if (core::Error err = jsonrec::DecodeFields(j, object)) return err;
    out = std::move(object.*Member);
    return {};
  }
  template <class J>
  void Encode(J& j, const V& value) const {
    R object{};
    object.*Member = value;
    jsonrec::EncodeFields(j, object);
  }
};

// A member read only when the service sends the kind of JSON value it documents (an object, a
// list, a text); a value of another kind is ignored and leaves the member as it was. The value
// is read by the member's own codec, or by C.
enum class Kind { kObject, kArray, kString };

template <Kind K, class C = jsonrec::Auto>
struct OnlyAs {
  C codec{};

  template <class J, class V>
  core::Error Decode(const J& j, V& out, const jsonrec::Caps& caps) const {
    const bool documented = K == Kind::kObject  ? j.is_object()
                            : K == Kind::kArray ? j.is_array()
                                                : j.is_string();
    if (!documented) return {};
    if constexpr (std::is_same_v<C, jsonrec::Auto>) {
      return jsonrec::ValueCodec<V>::Decode(j, out, caps);
    } else {
      return codec.Decode(j, out);
    }
  }
  template <class J, class V>
  void Encode(J& j, const V& value) const {
    if constexpr (std::is_same_v<C, jsonrec::Auto>) {
      jsonrec::ValueCodec<V>::Encode(j, value);
    } else {
      codec.Encode(j, value);
    }
  }
};

}  // namespace nova
