// URL: an RFC 3986 URL reference split into its parts. The path and the query are kept in
// their escaped (wire) form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace urlx {

struct URL {
  std::string scheme;            // lower case, without ":"
  std::string userinfo;          // escaped, without "@"
  std::string host;              // host[:port]
  bool force_authority = false;  // "//" present with an empty authority
  std::string path;              // escaped
  std::string raw_query;         // without "?"
  bool force_query = false;      // "?" present with an empty query
  std::string fragment;          // escaped, without "#"

  bool IsAbs() const { return !scheme.empty(); }
  // An authority ("//" and what follows) is part of the URL.
  bool HasAuthority() const { return force_authority || !host.empty() || !userinfo.empty(); }
  // The URL as text; parsing it gives this URL again.
  std::string String() const;
  // Path and query as sent in a request line.
  std::string RequestURI() const;

  // The reference resolved against this URL as its base (RFC 3986, section 5.2).
  URL ResolveReference(const URL& ref) const;

  bool operator==(const URL&) const = default;
};

// Parses any URL reference (absolute or relative).
core::Result<URL> Parse(std::string_view text);

// Parses the target of a request: an absolute URL or an absolute path; no fragment.
core::Result<URL> ParseRequestURI(std::string_view text);

// The URL with the segments appended to its path, each escaped as exactly one segment
// (EscapePathSegment), so no segment can add or remove a level; the query and the fragment
// are dropped, as for any reference with a path. Fails on a segment that is "", "." or "..".
core::Result<URL> JoinSegments(const URL& base, const std::vector<std::string>& segments);

}  // namespace urlx
