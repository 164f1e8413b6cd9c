#include "connector/internal/api/requests.h"

#include "pkg/urlx/url.h"

namespace api {

core::Error validateURLOf(const std::string& what, const std::string& text) {
  if (text.empty()) return core::New(what + " cannot be empty");
  auto u = urlx::Parse(text);
  if (!u.ok()) return core::New(what + " is not a valid URL");
  // The parser lowercases the scheme.
  if (u->scheme != "http" && u->scheme != "https") {
    return core::New(what + " must have http or https scheme");
  }
  if (u->host.empty()) return core::New(what + " must have a host");
  return {};
}

core::Error validateURL(const std::string& text) { return validateURLOf("datacenter url", text); }

core::Error RegisterRequest::Validate() const { return validateURL(datacenter_url); }

}  // namespace api
