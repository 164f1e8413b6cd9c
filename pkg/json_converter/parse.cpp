/*
 * Turns exceptions from the JSON library into short texts of our own, and checks a JSON text's
 * size and nesting depth in one linear scan that builds nothing. ParseAs runs the check before any
 * parse, so an oversized or deeply nested text is refused before the parser sees it.
 */
#include "pkg/json_converter/parse.h"

namespace json_converter {

std::string ExceptionText(const std::exception& e) {
  // Exceptions from outside the JSON library keep their own message. A parse error is reported
  // only by its byte offset, so none of the input is echoed back.
  const auto* json_ex = dynamic_cast<const nlohmann::json::exception*>(&e);
  if (json_ex == nullptr) return e.what();
  const nlohmann::json::exception& ex = *json_ex;
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&ex)) {
    if (parse->byte == 0) return "invalid JSON text";
    return "invalid JSON text at byte " + std::to_string(parse->byte);
  }
  // The library's ids by kind: 2xx iterators, 3xx types, 4xx ranges, 5xx the rest.
  if (ex.id == 316) return "invalid UTF-8 in a text";
  if (ex.id >= 300 && ex.id < 400) return "JSON value of the wrong type";
  if (ex.id >= 400 && ex.id < 500) return "JSON value out of range";
  return "invalid JSON value";
}

core::Error CheckLimits(std::string_view text, Limits limits) {
  // Size comes first, so the depth scan never walks more than max_bytes bytes.
  if (text.size() > limits.max_bytes) {
    return core::New("JSON text of " + std::to_string(text.size()) +
                     " bytes exceeds the limit of " + std::to_string(limits.max_bytes) + " bytes");
  }
  size_t depth = 0;
  bool in_string = false;
  // Brackets count only outside strings: `["[["]` reaches depth 1, because the two brackets inside
  // quotes are passed over while in_string holds.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The check runs at each opening bracket, so with max_depth 2 the third '[' of `[[[` fails
        // at once, before the rest of the text is read.
        if (++depth > limits.max_depth) {
          return core::New("JSON text nests deeper than " + std::to_string(limits.max_depth) +
                           " levels");
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket in an invalid text cannot wrap depth around, and the parser
        // refuses such a text afterwards.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace json_converter
