// Quote: a text in double quotes with Go-style escapes, the form the configuration messages use
// to show a value ("specified log level is unknown \"verbose\"").
#pragma once

#include <string>
#include <string_view>

namespace config {

// Wraps `text` in double quotes. Backslash and double quote are escaped; control characters,
// invisible Unicode characters and bytes that are not valid UTF-8 are written as \n, \t, \xNN,
// \uNNNN and the like; every other character is kept as it is.
std::string Quote(std::string_view text);

}  // namespace config
