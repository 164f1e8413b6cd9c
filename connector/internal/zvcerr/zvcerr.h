// The connector's own error domain, "ZarnVeltConnector". Its codes are defined where they are
// raised:
//
//   const zvcerr::ZarnVeltConnectorError kQuotaInvalid("QuotaInvalid");
//   return zvcerr::ZarnVeltConnectorError::Wrap(kQuotaInvalid, err);
#pragma once

#include <string>

#include "pkg/core/error.h"
#include "pkg/model/errorm/record.h"

namespace zvcerr {

// The connector's error domain.
inline const errorm::Domain kDomain("ZarnVeltConnector");

// An error code of the connector's domain.
class ZarnVeltConnectorError {
 public:
  explicit ZarnVeltConnectorError(std::string code) : code_(std::move(code)) {}
  const std::string& str() const { return code_; }

  // `err` as a domain error of "ZarnVeltConnector" with `code` (the error is its cause, its
  // text the message); no error stays none.
  static core::Error Wrap(const ZarnVeltConnectorError& code, const core::Error& err);

 private:
  std::string code_;
};

}  // namespace zvcerr
