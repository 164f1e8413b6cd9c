// UTF-8 validity of texts from outside (configuration, answers of other services).
#pragma once

#include <cstddef>
#include <string_view>

namespace strx {

// The length of the valid UTF-8 sequence that starts `s` (shortest form, no surrogate, at most
// U+10FFFF); 0 when `s` is empty or does not start with one.
size_t UTF8Length(std::string_view s);

// True when `s` is valid UTF-8 throughout.
bool ValidUTF8(std::string_view s);

}  // namespace strx
