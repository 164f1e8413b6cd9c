// Splitting and decoding of request targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// The path of a request target, still encoded: the text before "?" (or "#"); for an
// absolute-form target ("http://host/p?q") the part after the authority, "/" when empty.
std::string_view RawPath(std::string_view target);

// The query of a request target: the text after the first "?" up to "#", empty when none.
std::string_view RawQuery(std::string_view target);

// Decodes %XX escapes ("+" stays as it is); nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace server
