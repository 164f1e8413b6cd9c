// The reason phrases of the HTTP status codes, for messages that name a status in words.
#pragma once

#include <string>

namespace httpc {

// The registered reason phrase of `status` ("Not Found" for 404); empty for a code that has
// none.
std::string StatusText(int status);

}  // namespace httpc
