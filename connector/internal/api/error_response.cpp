/*
 * Builds a control-API error body under the connector's domain, with the message set to the
 * summary, ": " and the cause's text.
 */
#include "connector/internal/api/error_response.h"

namespace api {

ErrorResponse NewErrorWithMessage(const std::string& summary, const Code& code,
                                  const core::Error& cause) {
  ErrorResponse r;
  r.err.domain = kDomain;
  r.err.code = code;
  r.err.message = summary + ": " + cause.text();
  return r;
}

}  // namespace api
