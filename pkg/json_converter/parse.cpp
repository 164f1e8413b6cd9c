#include "pkg/json_converter/parse.h"

namespace json_converter {

core::Error CheckLimits(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes) {
    return core::New("JSON text of " + std::to_string(text.size()) +
                     " bytes exceeds the limit of " + std::to_string(limits.max_bytes) + " bytes");
  }
  size_t depth = 0;
  bool in_string = false;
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
        if (++depth > limits.max_depth) {
          return core::New("JSON text nests deeper than " + std::to_string(limits.max_depth) +
                           " levels");
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace json_converter
