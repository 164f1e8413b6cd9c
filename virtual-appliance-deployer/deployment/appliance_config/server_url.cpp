#include "virtual-appliance-deployer/deployment/appliance_config/server_url.h"

#include <algorithm>

#include "pkg/strx/strx.h"
#include "pkg/urlx/url.h"

namespace appliance_config {

namespace {

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The characters a host (name, IPv4 or bracketed IPv6 address, and port) may hold as it is.
bool HostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(c) != std::string_view::npos;
}

// A host with two or more colons outside brackets can only be an IPv6 address without a port
// (a URL would put it in brackets); its last group is not taken for a port.
bool BareIPv6(std::string_view host) {
  return !host.empty() && host.front() != '[' && std::count(host.begin(), host.end(), ':') >= 2;
}

// The URL parser keeps the authority as it is; this refuses a host that no URL parser would
// take: stray characters, a bad port, or brackets anywhere but around an IPv6 address.
core::Error CheckHost(std::string_view host) {
  for (char c : host) {
    if (!HostChar(c))
      return core::New("invalid character " + strx::Quote({&c, 1}) + " in host name");
  }
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return core::New("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') {
      return core::New("invalid port " + strx::Quote(port) + " after host");
    }
    if (host.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) {
      return core::New("invalid IPv6 host " + strx::Quote(host));
    }
  } else {
    if (host.find_first_of("[]") != std::string_view::npos) {
      return core::New("invalid host " + strx::Quote(host));
    }
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !BareIPv6(host)) port = host.substr(colon);
  }
  if (!port.empty() && !AllDigits(port.substr(1))) {
    return core::New("invalid port " + strx::Quote(port) + " after host");
  }
  return {};
}

core::Result<urlx::URL> ParseHostURL(std::string_view text) {
  auto u = urlx::ParseRequestURI(text);
  if (!u.ok()) return u.error();
  if (core::Error err = CheckHost(u->host)) return err;
  return u;
}

bool Accepted(const urlx::URL& u) {
  return (u.scheme == "http" || u.scheme == "https") && !u.host.empty() && u.path.empty() &&
         u.fragment.empty() && u.userinfo.empty();
}

}  // namespace

core::Result<std::string> CreateServerURL(std::string_view address, std::string_view default_port) {
  if (address.empty()) return core::New("URL should not be empty");
  const std::string given(address);
  std::string_view trimmed = address;
  if (trimmed.back() == '/') trimmed.remove_suffix(1);

  auto parsed = ParseHostURL(trimmed);
  if (!parsed.ok() || !Accepted(*parsed)) {
    parsed = ParseHostURL("https://" + std::string(trimmed));
    if (!parsed.ok()) {
      return core::Wrap(parsed.error(), "could not parse address " + given);
    }
    if (!Accepted(*parsed)) return core::New("could not parse address " + given);
  }
  urlx::URL u = std::move(parsed).value();

  // A port is the digits after the last ":" (outside the brackets of an IPv6 address).
  std::string_view host = u.host;
  std::string_view name = host;
  std::string_view port;
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close) &&
      !BareIPv6(host)) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (port.empty()) {
    std::string with_port = name.find(':') != std::string_view::npos ? "[" + std::string(name) + "]"
                                                                     : std::string(name);
    u.host = with_port + ":" + std::string(default_port);
  }

  std::string out = u.scheme + "://" + u.host;
  if (!u.raw_query.empty() || u.force_query) out += "?" + u.raw_query;
  return out;
}

}  // namespace appliance_config
