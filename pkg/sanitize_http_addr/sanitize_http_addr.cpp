#include "pkg/sanitize_http_addr/sanitize_http_addr.h"

#include "pkg/strx/strx.h"
#include "pkg/urlx/url.h"

namespace sanitize_http_addr {

namespace {

// The host without its port; a bracketed IPv6 literal keeps its brackets and colons.
std::string StripPort(const std::string& host) {
  // A bracketed IPv6 literal is cut just after its "]", so "[fd00::1]:8443" gives "[fd00::1]".
  // Without a "]" the host is kept whole.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  return host.substr(0, host.find(':'));
}

bool HasHTTPScheme(std::string_view s) {
  const std::string lower = strx::ToLower(s.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

core::Result<std::string> SanitizeHttpAddress(std::string_view address) {
  const std::string trimmed = strx::Trim(address);
  if (trimmed.empty()) return core::New("input address is empty");
  const std::string text = HasHTTPScheme(trimmed) ? trimmed : "https://" + trimmed;
  auto parsed = urlx::ParseRequestURI(text);
  if (!parsed.ok()) return core::Wrap(parsed.error(), "failed to parse URI");
  urlx::URL u = *parsed;
  u.host = StripPort(u.host);
  u.path.clear();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  return u.String();
}

}  // namespace sanitize_http_addr
