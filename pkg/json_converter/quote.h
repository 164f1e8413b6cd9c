// Writing a JSON string by hand, for a body that holds a secret: a JSON tree and its dump would
// each keep a plain copy of the secret that nobody wipes, while this writes straight into the
// buffer the secret is kept in.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/secret.h"

namespace json_converter {

// The length of `text` as a JSON string (quotes included), written as the JSON library writes
// it: `"` and `\` escaped, \b \f \n \r \t short, other control bytes as \u00XX, everything
// else as it is. Zero when `text` is not valid UTF-8.
size_t QuotedSize(std::string_view text);

// Which bytes are escaped besides those the JSON library escapes.
enum class Escape {
  kJSON,
  // Also <, > and & as \u003c, \u003e and \u0026, so that the text can do no harm inside
  // HTML.
  kHTMLToo,
};

// Appends `text` to `out` as a JSON string; false (nothing appended) when it is not valid
// UTF-8. Reserve QuotedSize(text) first where `out` must not move its bytes (QuotedSize
// counts Escape::kJSON).
bool AppendQuoted(std::string& out, std::string_view text, Escape escape = Escape::kJSON);

// `head`, then `text` as a JSON string, then `tail`, written into one buffer of its final size:
// the secret's bytes are never moved, so no copy of them is left behind. Nothing when `text` is
// not valid UTF-8.
std::optional<core::Secret> SecretWithQuoted(std::string_view head, std::string_view text,
                                             std::string_view tail);

}  // namespace json_converter
