// Decoding a tenant task's argument into its record: the argument's size and nesting are
// capped, keys the record does not declare are ignored, and a value of the wrong type is an
// error naming its key, never a crash. Include it only in the .cpp that decodes: it brings in
// the full JSON library.
//
//   return handler::DecodeArgument<TaskArgument>(text);
#pragma once

#include <string>
#include <string_view>

#include "connector/internal/unit/taskunit/handler/argument.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace handler {

// JSON null reads as an empty object (every member keeps its default); any other non-object is
// an error.
template <jsonrec::Record T>
core::Result<T> DecodeArgument(std::string_view text) {
  auto parsed = json_converter::ParseOrdered(text, {kMaxArgumentBytes, kMaxArgumentDepth});
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return T{};
  if (!parsed->is_object()) {
    return core::New(std::string("cannot decode JSON ") + parsed->type_name() +
                     " into task argument");
  }
  return jsonrec::Decode<T>(*parsed);
}

}  // namespace handler
