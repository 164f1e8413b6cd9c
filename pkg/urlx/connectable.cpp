#include "pkg/urlx/connectable.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/strx/strx.h"

namespace urlx {

namespace {

bool PortDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host and the port of "host", "host:port", "[v6]" or "[v6]:port".
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size()) port = host.substr(close + 2);
    host = host.substr(0, std::min(close + 1, host.size()));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return {host, port};
}

}  // namespace

core::Error CheckConnectable(const URL& u) {
  if (!u.IsAbs()) return {};
  if (u.scheme != "http" && u.scheme != "https") {
    return core::New("unsupported scheme " + strx::Quote(u.scheme) + ": want http or https");
  }
  const std::string_view host = SplitHostPort(u.host).first;
  if (host.empty() || host == "[]") return core::New("missing host");
  return CheckPort(u);
}

core::Error CheckPort(const URL& u) {
  const std::string_view port = SplitHostPort(u.host).second;
  if (port.empty()) return {};
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) break;
    value = value * 10 + (c - '0');
  }
  if (!PortDigits(port) || value < 1 || value > 65535) {
    return core::New("port " + std::string(port) + " is not within 1 to 65535");
  }
  return {};
}

}  // namespace urlx
