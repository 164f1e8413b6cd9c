#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/http/httperr/httperr.h"

namespace endpoint {

core::Error UnexpectedStatus(httpc::Response& resp) {
  return httperr::UnexpectedStatus(resp.status);
}

}  // namespace endpoint
