#include "connector/internal/zvadmin/admin_console_url.h"

#include <string_view>

#include "pkg/strx/strx.h"
#include "pkg/urlx/redact.h"
#include "pkg/urlx/url.h"

namespace zvadmin {

namespace {

constexpr std::string_view kPanelPort = "8888";

// ":" followed by decimal digits, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host name of an authority "host[:port]" or "[ipv6][:port]", without port and brackets.
core::Result<std::string> Hostname(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return core::New("missing ']' in host");
    if (!ValidOptionalPort(authority.substr(close + 1))) {
      return core::New("invalid port " + strx::Quote(authority.substr(close + 1)) + " after host");
    }
    return std::string(authority.substr(1, close - 1));
  }
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return std::string(authority);
  if (!ValidOptionalPort(authority.substr(colon))) {
    return core::New("invalid port " + strx::Quote(authority.substr(colon)) + " after host");
  }
  return std::string(authority.substr(0, colon));
}

}  // namespace

core::Result<std::string> BuildAdminConsoleURL(const std::string& endpoint_url) {
  const auto failed = [&](const core::Error& cause) {
    return core::Wrap(cause,
                      "failed to parse endpoint URL " + strx::Quote(urlx::Redacted(endpoint_url)));
  };
  auto parsed = urlx::Parse(endpoint_url);
  if (!parsed.ok()) return failed(parsed.error());
  auto hostname = Hostname(parsed->host);
  if (!hostname.ok()) return failed(hostname.error());
  if (hostname->empty()) {
    return core::New("endpoint URL " + strx::Quote(urlx::Redacted(endpoint_url)) +
                     " has no hostname");
  }
  urlx::URL panel;
  panel.scheme = "https";
  const bool ipv6 = hostname->find(':') != std::string::npos;
  panel.host = (ipv6 ? "[" + *hostname + "]" : *hostname) + ":" + std::string(kPanelPort);
  return panel.String();
}

}  // namespace zvadmin
