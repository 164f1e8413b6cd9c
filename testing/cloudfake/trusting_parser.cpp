/*
 * Builds an identity-token parser whose transport also trusts the given CA certificates, with the
 * given audiences and per-request time-out. The parser's own construction result is returned
 * unchanged.
 */
#include "testing/cloudfake/trusting_parser.h"

#include <utility>

#include "pkg/http/httpc/transport.h"

namespace cloudfake {

core::Result<std::shared_ptr<idp_token::Parser>> NewParserTrusting(
    const std::vector<idp_token::TrustedIssuer>& issuers, std::vector<std::string> audiences,
    const std::string& ca_pem, std::chrono::nanoseconds request_timeout) {
  httpc::TransportOptions t;
  t.tls.extra_ca_pem = ca_pem;
  idp_token::ParserOptions o;
  o.audiences = std::move(audiences);
  o.request_timeout = request_timeout;
  o.transport = httpc::Transport::Create(t);
  return idp_token::NewParser(issuers, o);
}

}  // namespace cloudfake
