/*
 * Reads and writes cookie-jar lines of seven tab-separated fields: domain, subdomain flag, path,
 * secure flag, expiry, name, value. CookiesFor picks the lines that apply to a URL and JarLine
 * turns a cookie set by a URL into a line; both compare hosts through CookieHost, which drops the
 * port and lowers the case.
 */
#include "pkg/http/httpc/cookie.h"

#include <algorithm>
#include <string_view>

#include "pkg/strx/strx.h"

namespace httpc {

namespace {

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // When no tab is left, npos minus start takes the rest; "a\tb" gives "a" and "b", an empty
    // line a single empty field.
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

bool DomainMatch(const std::string& host, const std::string& domain) {
  // The dot check lets api.host.test match host.test but keeps xhost.test from matching it.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool PathMatch(const std::string& request_path, const std::string& cookie_path) {
  if (request_path == cookie_path) return true;
  // "/docs" matches "/docs/a" but not "/docsx"; the index is in range because the request path is
  // the longer one here.
  return request_path.starts_with(cookie_path) &&
         (cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/');
}

// The path of a request to `url`: its path, "/" when empty.
std::string RequestPath(const urlx::URL& url) { return url.path.empty() ? "/" : url.path; }

// The default path of a cookie set by `url`: the directory of its path.
std::string DefaultPath(const urlx::URL& url) {
  // "/a/b" gives "/a", "/a" gives "/", and an empty or relative path gives "/".
  if (url.path.empty() || url.path[0] != '/') return "/";
  const size_t last = url.path.rfind('/');
  return last == 0 ? "/" : url.path.substr(0, last);
}

bool ValidText(const std::string& s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::string CookieHost(const urlx::URL& url) {
  const std::string& h = url.host;
  // "[::1]:8080" gives "[::1]" and "Host:443" gives "host"; a bracket without a closing one makes
  // npos plus one wrap to 0, giving an empty host.
  if (!h.empty() && h.front() == '[') return strx::ToLower(h.substr(0, h.find(']') + 1));
  return strx::ToLower(h.substr(0, h.find(':')));
}

std::vector<Cookie> CookiesFor(const std::vector<std::string>& jar_lines, const urlx::URL& url,
                               int64_t now_unix) {
  const std::string host = CookieHost(url);
  const std::string path = RequestPath(url);
  const bool https = url.scheme == "https";
  std::vector<Cookie> out;
  for (const std::string& line : jar_lines) {
    std::vector<std::string> f = SplitTabs(line);
    if (f.size() != 7) continue;
    std::string domain = f[0];
    if (domain.starts_with(kHttpOnlyPrefix)) domain.erase(0, kHttpOnlyPrefix.size());
    // "TRUE" makes the line apply to subdomains as well; otherwise the host must equal the domain.
    const bool tail = f[1] == "TRUE";
    if (tail && domain.starts_with('.')) domain.erase(0, 1);
    domain = strx::ToLower(domain);
    if (tail ? !DomainMatch(host, domain) : host != domain) continue;
    if (!PathMatch(path, f[2])) continue;
    if (f[3] == "TRUE" && !https) continue;
    int64_t expires = 0;
    try {
      expires = std::stoll(f[4]);
    } catch (const std::exception&) {
      continue;
    }
    // An expiry of 0 keeps the cookie whatever the time; an expiry that does not parse drops the
    // line.
    if (expires != 0 && expires < now_unix) continue;
    out.push_back(Cookie{f[5], f[6], {}, {}, false});
  }
  return out;
}

std::optional<std::string> JarLine(const Cookie& cookie, const urlx::URL& url) {
  if (cookie.name.empty() || !ValidText(cookie.name) || !ValidText(cookie.value) ||
      !ValidText(cookie.path) || cookie.name.find('=') != std::string::npos) {
    return std::nullopt;
  }
  const std::string host = CookieHost(url);
  if (host.empty()) return std::nullopt;
  std::string domain = host;
  bool tail = false;
  if (!cookie.domain.empty()) {
    domain = strx::ToLower(cookie.domain);
    if (domain.starts_with('.')) domain.erase(0, 1);
    // A domain attribute must cover the setting host, else the cookie is refused; with one, the
    // line applies to subdomains.
    if (!DomainMatch(host, domain)) return std::nullopt;
    tail = true;
  }
  const std::string path =
      cookie.path.empty() || cookie.path[0] != '/' ? DefaultPath(url) : cookie.path;
  // The expiry is always written as 0, so CookiesFor never drops these lines as expired.
  return domain + "\t" + (tail ? "TRUE" : "FALSE") + "\t" + path + "\t" +
         (cookie.secure ? "TRUE" : "FALSE") + "\t0\t" + cookie.name + "\t" + cookie.value;
}

}  // namespace httpc
