// A token parser for tests and benchmarks: it fetches the issuers' discovery and keys over TLS
// trusting the in-process issuers' test CA, as the daemon's parser trusts the system's.
//
//   clients.new_parser = [ca = idp.CaPem()](const auto& issuers, auto audiences) {
//     return cloudfake::NewParserTrusting(issuers, std::move(audiences), ca, 60s);
//   };
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/idp_token/parser.h"

namespace cloudfake {

// A parser over `issuers` accepting `audiences`, whose requests trust `ca_pem` (one or more
// certificates). `request_timeout`: the time per request (zero: the parser's default); a TLS
// handshake with an in-process issuer on a loaded machine can outlast the daemon's default.
core::Result<std::shared_ptr<idp_token::Parser>> NewParserTrusting(
    const std::vector<idp_token::TrustedIssuer>& issuers, std::vector<std::string> audiences,
    const std::string& ca_pem, std::chrono::nanoseconds request_timeout = {});

}  // namespace cloudfake
