// SanitizeHttpAddress: turns an address an operator typed into scheme, "://" and host, without
// port, path or query ("https://" is assumed when no scheme is given).
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace sanitize_http_addr {

// ' 10.0.0.5:8888/admin?x=1 ' gives "https://10.0.0.5", 'http://10.0.0.7:8888/' gives
// "http://10.0.0.7", '[fd00::1]:8443' gives "https://[fd00::1]". Errors: "input address is
// empty" (also for blanks only), "failed to parse URI: <cause>".
core::Result<std::string> SanitizeHttpAddress(std::string_view address);

}  // namespace sanitize_http_addr
