// Cookie: a cookie of a transport's jar, and the rules that tie cookies to URLs. The jar
// itself lives in the transport; these functions read and write its lines (the Netscape
// cookie-file layout: domain, tail match, path, secure, expiry, name, value, tab-separated).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/urlx/url.h"

namespace httpc {

struct Cookie {
  std::string name;
  std::string value;
  // Setting: the domain the cookie also covers the sub-domains of; empty: the URL's host only.
  std::string domain;
  // Setting: the path below which the cookie is sent; empty: the URL's directory.
  std::string path;
  // Setting: sent over https only.
  bool secure = false;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The cookies among `jar_lines` that a request to `url` carries (name and value), in jar
// order; expired ones (expiry before `now_unix`, 0 meaning none) are left out.
std::vector<Cookie> CookiesFor(const std::vector<std::string>& jar_lines, const urlx::URL& url,
                               int64_t now_unix);

// The jar line that stores `cookie` as set by the server of `url`; nothing when the cookie
// cannot belong to that URL (a domain its host is not in, a name or value with control
// characters, an empty name).
std::optional<std::string> JarLine(const Cookie& cookie, const urlx::URL& url);

// The host of `url` without its port, in lower case.
std::string CookieHost(const urlx::URL& url);

}  // namespace httpc
