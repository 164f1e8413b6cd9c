/*
 * Builds the error for responses that no case handled. Only 400–599 bodies are read, capped at
 * json_converter::kMaxBytes and without checking Content-Type. A false UnmarshalJSON result means
 * the body parsed as a domain error.
 */
#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/json_converter/parse.h"
#include "pkg/model/errorm/interface.h"

namespace endpoint {

core::Error UnexpectedStatus(httpc::Response& resp) {
  if (resp.status >= 400 && resp.status <= 599) {
    auto body = httpc::ReadAllLimited(*resp.body, json_converter::kMaxBytes);
    if (body.ok()) {
      auto rec = std::make_shared<errorm::Error>();
      if (!rec->UnmarshalJSON(*body)) {
        return httperr::Wrap(resp.status, errorm::MakeDomainError(rec, {}));
      }
    }
  }
  return httperr::UnexpectedStatus(resp.status);
}

}  // namespace endpoint
