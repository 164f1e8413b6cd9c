// Addresses as they may be shown in log lines and error texts.
#pragma once

#include <string>
#include <string_view>

namespace urlx {

// `url` with the password of its user information replaced by "xxxxx"
// ("https://user:xxxxx@host/..."); a text without a password comes back unchanged. The
// authority is found as Parse finds it, so this also works on a text that does not parse.
std::string Redacted(std::string_view url);

}  // namespace urlx
