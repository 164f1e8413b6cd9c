#include "connector/internal/api/requests.h"

#include "pkg/urlx/url.h"

namespace api {

core::Error validateURL(const std::string& text) {
  if (text.empty()) return core::New("datacenter url cannot be empty");
  auto u = urlx::Parse(text);
  if (!u.ok()) return core::New("datacenter url is not a valid URL");
  // The parser lowercases the scheme.
  if (u->scheme != "http" && u->scheme != "https") {
    return core::New("datacenter url must have http or https scheme");
  }
  if (u->host.empty()) return core::New("datacenter url must have a host");
  return {};
}

core::Error RegisterRequest::Validate() const { return validateURL(datacenter_url); }

}  // namespace api
