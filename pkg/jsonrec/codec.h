// The codec template, without the JSON library: a record whose table is private to its .cpp
// (or that is read by hand, as a record of two dialects) offers its codec to other records
// by specializing it in its header, with members defined in its .cpp:
//
//   template <>
//   struct jsonrec::ValueCodec<errorm::ErrorV1> {
//     static core::Error Decode(const nlohmann::json& j, errorm::ErrorV1& out, const Caps&);
//     static void Encode(nlohmann::ordered_json& j, const errorm::ErrorV1& value);
//   };
//
// A list, map or optional of such a record then needs nothing more.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "pkg/jsonrec/field.h"

namespace jsonrec {

// The codec of values of type V: static Decode(const J&, V&, const Caps&) -> core::Error and
// Encode(J&, const V&). Undefined for types that have none.
template <class V>
struct ValueCodec;

}  // namespace jsonrec
