#include "pkg/urlx/origin.h"

#include "pkg/strx/strx.h"

namespace urlx {

std::string Origin(const URL& u) {
  std::string host = strx::ToLower(u.host);
  auto bracket = host.rfind(']');
  auto colon = host.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  const std::string scheme = strx::ToLower(u.scheme);
  if (!has_port) host += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + host;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto ua = Parse(a);
  auto ub = Parse(b);
  return ua.ok() && ub.ok() && ua->IsAbs() && ub->IsAbs() && Origin(*ua) == Origin(*ub);
}

}  // namespace urlx
