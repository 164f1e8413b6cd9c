/*
 * Sorts service errors by the HTTP status of their cause, and tags a missing-endpoint failure with
 * a connector error code.
 */
#include "connector/internal/provisioning/kpx/codes.h"

#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/http/httperr/httperr.h"

namespace kpx {

bool IsNotFound(const core::Error& err) { return err && httperr::StatusOf(sdi::Cause(err)) == 404; }

bool IsConflict(const core::Error& err) { return err && httperr::StatusOf(sdi::Cause(err)) == 409; }

core::Error withErrorCode(const core::Error& err) {
  // Matched on message text alone; any other error, and a null one, comes back unchanged.
  if (err && err.text().find("No suitable endpoint") != std::string::npos) {
    return zvcerr::ZarnVeltConnectorError::Wrap(kSuitableEndpointNotFound, err);
  }
  return err;
}

}  // namespace kpx
