#include "connector/internal/unit/ctrlapiunit/controller/panel_url.h"

#include "pkg/urlx/url.h"

namespace controller {

core::Result<std::string> NormalizeSelfServicePanelURL(const std::string& text) {
  if (text.empty()) return core::New("self-service panel url cannot be empty");
  auto u = urlx::Parse(text);
  if (!u.ok()) return core::New("self-service panel url is not a valid URL");
  // The parser lowercases the scheme.
  if (u->scheme != "http" && u->scheme != "https") {
    return core::New("self-service panel url must have http or https scheme");
  }
  if (u->host.empty()) return core::New("self-service panel url must have a host");
  std::string out = text;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace controller
