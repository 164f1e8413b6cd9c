#include "connector/internal/api/requests.h"

#include "pkg/urlx/connectable.h"
#include "pkg/urlx/url.h"

namespace api {

namespace {

// Whether the URL names a user (perhaps with a password) before its host. A text the parser
// refuses is read as written: the part after "//" up to the path, the query or the fragment.
bool hasUserInfo(const std::string& text) {
  auto u = urlx::Parse(text);
  if (u.ok()) return !u->userinfo.empty();
  const std::size_t start = text.find("//");
  if (start == std::string::npos) return false;
  const std::size_t end = text.find_first_of("/?#", start + 2);
  const std::string authority =
      text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
  return authority.find('@') != std::string::npos;
}

// The error names the rule only: the URL itself would repeat the password.
core::Error userInfoError(const std::string& what) {
  return core::New(what + " must not contain user information");
}

}  // namespace

core::Error ValidateWebURL(const std::string& text, const std::string& what) {
  if (text.empty()) return core::New(what + " cannot be empty");
  auto u = urlx::Parse(text);
  if (!u.ok()) return core::New(what + " is not a valid URL");
  // The parser lowercases the scheme.
  if (u->scheme != "http" && u->scheme != "https") {
    return core::New(what + " must have http or https scheme");
  }
  if (u->host.empty()) return core::New(what + " must have a host");
  // The parser takes any digits as a port; no connection can be made to 0 or past 65535.
  if (core::Error err = urlx::CheckPort(*u)) return core::Wrap(err, what + " has an invalid port");
  // A password in the URL would be logged and stored with it.
  if (!u->userinfo.empty()) return userInfoError(what);
  return {};
}

core::Error validateURL(const std::string& text) { return ValidateWebURL(text, "datacenter url"); }

core::Error RegisterRequest::Validate() const {
  if (core::Error err = validateURL(datacenter_url)) return err;
  // The panel URL is stored as given and checked when single sign-on is set up; a password in
  // it must not reach the row first.
  if (!self_service_panel_url.empty() && hasUserInfo(self_service_panel_url)) {
    return userInfoError("self-service panel url");
  }
  return {};
}

}  // namespace api
