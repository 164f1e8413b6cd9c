// The request-id middleware: every call of a client gets a fresh id, in its X-Request-ID header
// and in the request's context.
#pragma once

#include <string>

#include "pkg/http/httpc/middleware.h"

namespace mwreqid {

struct Options {
  std::string header_name = "X-Request-ID";
};

// 16 characters: base32 of 10 bytes from the cryptographic random source; empty when the
// random source fails.
std::string NewRequestID();

httpc::MiddlewareFunc New(Options options = {});

}  // namespace mwreqid
