// The self-service panel URL as the single sign-on setup uses it: checked as the datacenter URL
// is (an http or https URL with a host), with its trailing slashes taken off, so that the login
// paths built on it ("<url>/login/...") never hold a double slash.
#pragma once

#include <string>

#include "pkg/core/result.h"

namespace controller {

// The URL without trailing "/"; errors "self-service panel url cannot be empty", "... is not a
// valid URL", "... must have http or https scheme", "... must have a host".
core::Result<std::string> NormalizeSelfServicePanelURL(const std::string& url);

}  // namespace controller
