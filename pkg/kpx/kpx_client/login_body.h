// The JSON text of the panel's login body, written without a plain copy of the password.
#pragma once

#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/kpx/kpx_client/records.h"

namespace kpx_client {

// "failed to marshal login request: invalid text in the login body": a user name, password,
// domain or project that is not UTF-8. Nothing was sent.
extern const core::Error kLoginBodyInvalid;

// Keys in the order username, password, domain, project; domain and project only when they
// hold a value. It holds the password, so it is a secret itself. Error: kLoginBodyInvalid.
core::Result<core::Secret> EncodeLoginRequest(const KPXLoginRequest& req);

}  // namespace kpx_client
