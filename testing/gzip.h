// Gzip for tests that send compressed bodies (and gzip bombs).
#pragma once

#include <string>
#include <string_view>

namespace tmtest {

// `plain` in the gzip format, compressed as far as it goes.
std::string Gzip(std::string_view plain);

}  // namespace tmtest
