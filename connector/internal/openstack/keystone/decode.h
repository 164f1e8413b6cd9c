// Decoding of the cluster services' answers around their records: one object under its key
// ("project") or the items of a list under the collection key ("projects"), each object by its
// field table. Include only in a .cpp: it brings in the JSON library.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

// The error of an answer whose member `key` does not decode: "failed to decode %q of the
// answer: <why>"; the second form keeps the decoding error as its cause.
core::Error DecodeFailure(const char* key, std::string_view why);
core::Error DecodeFailure(const char* key, const core::Error& why);

// The object under `key` of an answer. A missing or null member, or an object that does not
// decode, is an error that names the key.
template <class T>
core::Result<T> DecodeMember(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return DecodeFailure(key, "the answer is not an object");
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return DecodeFailure(key, "missing");
  if (!it->is_object()) return DecodeFailure(key, "not an object");
  auto decoded = jsonrec::Decode<T>(*it);
  if (!decoded.ok()) return DecodeFailure(key, decoded.error());
  return decoded;
}

// The items of a list (the array under `key` of one page, or the pages' items concatenated),
// each an object decoded as T; an error names the key and the item's index.
template <class T>
core::Result<std::vector<T>> DecodeItems(const nlohmann::json& items, const char* key) {
  std::vector<T> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const nlohmann::json& item = items[i];
    if (!item.is_object()) return DecodeFailure(key, "an item is not an object");
    auto decoded = jsonrec::Decode<T>(item);
    if (!decoded.ok()) return DecodeFailure(key, jsonrec::AtIndex(decoded.error(), i));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// The items of the list under `key` of one page; a missing or null member gives no items.
template <class T>
core::Result<std::vector<T>> DecodeListMember(const nlohmann::json& page, const char* key) {
  if (!page.is_object()) return DecodeFailure(key, "the answer is not an object");
  auto it = page.find(key);
  if (it == page.end() || it->is_null()) return std::vector<T>();
  if (!it->is_array()) return DecodeFailure(key, "not a list");
  return DecodeItems<T>(*it, key);
}

}  // namespace keystone
