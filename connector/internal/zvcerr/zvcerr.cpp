/*
 * Delegates to the connector domain with the code's text and the given error.
 */
#include "connector/internal/zvcerr/zvcerr.h"

namespace zvcerr {

core::Error ZarnVeltConnectorError::Wrap(const ZarnVeltConnectorError& code,
                                         const core::Error& err) {
  return kDomain.Wrap(code.str(), err);
}

}  // namespace zvcerr
