// The self-service panel URL of a single sign-on setup: checked like the datacenter URL of a
// registration, since login addresses are built from it and sent to the cloud, and without a
// trailing "/", so that "<url>/login/..." has no double slash.
#pragma once

#include <string>

#include "pkg/core/result.h"

namespace controller {

// The URL without its trailing slashes. Errors, the first failing check: "self-service panel
// url cannot be empty", "self-service panel url is not a valid URL", "self-service panel url
// must have http or https scheme", "self-service panel url must have a host", "self-service
// panel url must not contain user information".
core::Result<std::string> NormalizeSelfServicePanelURL(const std::string& text);

}  // namespace controller
