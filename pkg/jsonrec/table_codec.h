// The codec of a record whose table sits in its .cpp, so that its header stays free of the
// JSON library while other files decode it (in a list, an optional or another record) and
// encode it, with nlohmann::json:
//
//   // project.h, at namespace scope outside any namespace:
//   JSONREC_DECLARE_CODEC(keystone::Project);
//   // project.cpp, after JsonFields(jsonrec::Tag<Project>) and with pkg/jsonrec/record.h:
//   JSONREC_DEFINE_TABLE_CODEC(keystone::Project)
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "pkg/core/error.h"
#include "pkg/jsonrec/codec.h"

#define JSONREC_DECLARE_CODEC(T)                                                           \
  template <>                                                                              \
  struct jsonrec::ValueCodec<T> {                                                          \
    static core::Error Decode(const nlohmann::json& j, T& out, const jsonrec::Caps& caps); \
    static void Encode(nlohmann::json& j, const T& value);                                 \
  }

#define JSONREC_DEFINE_TABLE_CODEC(T)                                         \
  core::Error jsonrec::ValueCodec<T>::Decode(const nlohmann::json& j, T& out, \
                                             const jsonrec::Caps&) {          \
    return jsonrec::DecodeFields(j, out);                                     \
  }                                                                           \
  void jsonrec::ValueCodec<T>::Encode(nlohmann::json& j, const T& value) {    \
    jsonrec::EncodeFields(j, value);                                          \
  }
