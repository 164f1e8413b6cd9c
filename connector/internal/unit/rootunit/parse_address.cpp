/*
 * Turns a configured address into a URL in three checks, returning the first error: request-URI
 * parsing, absoluteness when asked, then connectability.
 */
#include "connector/internal/unit/rootunit/parse_address.h"

#include "pkg/urlx/connectable.h"

namespace rootunit {

core::Result<urlx::URL> ParseAddress(std::string_view text, bool need_absolute) {
  auto url = urlx::ParseRequestURI(text);
  if (!url.ok()) return url.error();
  if (need_absolute && !url->IsAbs()) return core::New("an absolute http or https URL is required");
  if (core::Error err = urlx::CheckConnectable(*url)) return err;
  return url;
}

}  // namespace rootunit
