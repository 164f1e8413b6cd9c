// What a client needs to reach a service address, beyond the URL's syntax.
#pragma once

#include "pkg/core/error.h"
#include "pkg/urlx/url.h"

namespace urlx {

// Checks what a client needs to reach an absolute URL: the scheme http or https, a host, and a
// port (when given) from 1 to 65535. A URL without a scheme (an absolute path) passes.
core::Error CheckConnectable(const URL& u);

// The port of the URL's host, when it names one, is from 1 to 65535: "port <p> is not within 1
// to 65535". A host without a port (or with an empty one) passes.
core::Error CheckPort(const URL& u);

}  // namespace urlx
