// URL: an RFC 3986 URL reference split into its parts. The path and the query are kept in
// their escaped (wire) form.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace urlx {

struct URL {
  std::string scheme;        // lower case, without ":"
  std::string userinfo;      // escaped, without "@"
  std::string host;          // host[:port]
  std::string path;          // escaped
  std::string raw_query;     // without "?"
  bool force_query = false;  // "?" present with an empty query
  std::string fragment;      // escaped, without "#"

  bool IsAbs() const { return !scheme.empty(); }
  // The URL as text.
  std::string String() const;
  // Path and query as sent in a request line.
  std::string RequestURI() const;

  // The reference resolved against this URL as its base (RFC 3986, section 5.2).
  URL ResolveReference(const URL& ref) const;
};

// Parses any URL reference (absolute or relative).
core::Result<URL> Parse(std::string_view text);

// Parses the target of a request: an absolute URL or an absolute path; no fragment.
core::Result<URL> ParseRequestURI(std::string_view text);

}  // namespace urlx
