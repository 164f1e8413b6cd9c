// The base address of a server that the appliance reaches, from an address as configured.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace appliance_config {

// A base address with a scheme and a port, from `address`: a full "http" or "https" address
// without path, fragment or user information (one trailing "/" is dropped, a query is kept), or
// a host with an optional port, which gets "https://". A host without a port gets
// `default_port` (an IPv6 address in brackets; one given without brackets has no port, as its
// last group cannot be told from one). Examples: "10.1.2.3" gives
// "https://10.1.2.3:5000", "http://[fd00::1]" gives "http://[fd00::1]:5000".
// Errors: "URL should not be empty", "could not parse address <address>[: <cause>]".
core::Result<std::string> CreateServerURL(std::string_view address, std::string_view default_port);

}  // namespace appliance_config
