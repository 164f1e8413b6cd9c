#include "pkg/urlx/url.h"

#include "pkg/strx/strx.h"
#include "pkg/urlx/path.h"
#include "pkg/urlx/query.h"
#include "pkg/urlx/redact.h"

namespace urlx {

namespace {

// The text is shown without the password of its user information.
core::Error Bad(std::string_view text, const std::string& why) {
  return core::New("failed to parse URL " + strx::Quote(Redacted(text)) + ": " + why);
}

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Checks that every "%" starts a valid escape.
bool ValidEscapes(std::string_view s) { return Unescape(s, false).ok(); }

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port": a bracket is closed, and a port, when there is
// one colon, is made of digits only (it may be empty).
core::Error CheckHost(std::string_view text, std::string_view host) {
  std::string_view port_part;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Bad(text, "missing ']' in host");
    port_part = host.substr(close + 1);
    if (!port_part.empty() && port_part.front() != ':') {
      return Bad(text, "invalid port " + strx::Quote(port_part) + " after host");
    }
  } else if (const size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    // Two or more colons without brackets are an IPv6 literal, whose last group is no port;
    // callers that take such an address put the brackets around it themselves.
    port_part = host.substr(colon);
  }
  if (!port_part.empty() && !Digits(port_part.substr(1))) {
    return Bad(text, "invalid port " + strx::Quote(port_part) + " after host");
  }
  return {};
}

core::Result<URL> ParseImpl(std::string_view text, bool request_uri) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Bad(text, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (!request_uri) {
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      u.fragment = std::string(rest.substr(hash + 1));
      if (!ValidEscapes(u.fragment)) return Bad(text, "invalid URL escape in fragment");
      rest = rest.substr(0, hash);
    }
  }
  // Scheme.
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) ok = ok && SchemeChar(rest[i], i == 0);
    size_t first_slash = rest.find('/');
    if (ok && (first_slash == std::string_view::npos || first_slash > colon)) {
      u.scheme = std::string(rest.substr(0, colon));
      u.scheme = strx::ToLower(u.scheme);
      rest = rest.substr(colon + 1);
    } else if (SchemeChar(rest[0], true) && first_slash == std::string_view::npos) {
      return Bad(text, "first path segment in URL cannot contain colon");
    }
  } else if (colon == 0) {
    return Bad(text, "missing protocol scheme");
  }
  // Query.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (request_uri && u.scheme.empty() && (rest.empty() || rest.front() != '/')) {
    return Bad(text, "invalid URI for request");
  }
  // Authority.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || !request_uri)) {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    for (char c : auth) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}') {
        return Bad(text, "invalid character in host name");
      }
    }
    if (core::Error err = CheckHost(text, auth)) return err;
    u.host = std::string(auth);
    u.force_authority = u.host.empty() && u.userinfo.empty();
  } else if (!u.scheme.empty() && (rest.empty() || rest.front() != '/') && request_uri) {
    return Bad(text, "invalid URI for request");
  }
  u.path = std::string(rest);
  if (!ValidEscapes(u.path)) return Bad(text, "invalid URL escape in path");
  return u;
}

}  // namespace

core::Result<URL> Parse(std::string_view text) { return ParseImpl(text, false); }

core::Result<URL> ParseRequestURI(std::string_view text) { return ParseImpl(text, true); }

core::Result<URL> JoinSegments(const URL& base, const std::vector<std::string>& segments) {
  URL ref;
  for (const std::string& s : segments) {
    auto escaped = EscapePathSegment(s);
    if (!escaped.ok()) return escaped.error();
    if (!ref.path.empty()) ref.path += '/';
    ref.path += *escaped;
  }
  URL dir = base;
  if (dir.path.empty() || dir.path.back() != '/') dir.path += '/';
  return dir.ResolveReference(ref);
}

std::string URL::String() const {
  std::string r;
  if (!scheme.empty()) {
    r += scheme;
    r += ':';
  }
  // Without an authority nothing may be put between the scheme and a rootless path:
  // "h:5000/v3" is the scheme "h" with the path "5000/v3", and "//" would make "5000" a host.
  if (HasAuthority()) {
    r += "//";
    if (!userinfo.empty()) {
      r += userinfo;
      r += '@';
    }
    r += host;
    if (!path.empty() && path.front() != '/') r += '/';
  }
  r += path;
  if (force_query || !raw_query.empty()) {
    r += '?';
    r += raw_query;
  }
  if (!fragment.empty()) {
    r += '#';
    r += fragment;
  }
  return r;
}

std::string URL::RequestURI() const {
  std::string r = path.empty() ? "/" : path;
  if (force_query || !raw_query.empty()) {
    r += '?';
    r += raw_query;
  }
  return r;
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  if (!ref.scheme.empty() || ref.HasAuthority()) {
    u.path = RemoveDotSegments(ref.path);
    if (ref.path.empty()) u.path.clear();
    return u;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    u.raw_query = raw_query;
    u.force_query = force_query;
    if (ref.fragment.empty()) u.fragment = fragment;
  }
  u.host = host;
  u.userinfo = userinfo;
  u.force_authority = force_authority;
  std::string full;
  if (ref.path.empty()) {
    full = path;
  } else if (ref.path.front() != '/') {
    size_t slash = path.rfind('/');
    full = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ref.path;
    if (full.front() != '/' && HasAuthority()) full = "/" + full;
  } else {
    full = ref.path;
  }
  u.path = full.empty() ? std::string() : RemoveDotSegments(full);
  return u;
}

}  // namespace urlx
