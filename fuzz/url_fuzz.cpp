// URL parsing: no crash on any text; a parsed URL prints as a text that parses back to the same
// URL; an id joined as a path segment adds exactly one segment, also once the URL is text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/urlx/url.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

size_t Slashes(std::string_view path) {
  size_t n = 0;
  for (char c : path) n += c == '/';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto u = urlx::Parse(text); u.ok()) {
    auto again = urlx::Parse(u->String());
    Check(again.ok() && *again == *u);
  }
  if (auto u = urlx::ParseRequestURI(text); u.ok()) {
    auto again = urlx::ParseRequestURI(u->String());
    Check(again.ok() && *again == *u);
    (void)u->RequestURI();
  }

  static const urlx::URL kBase =
      *urlx::Parse("https://dc.example.invalid/api/credentials_store/v3/credentials");
  if (auto joined = urlx::JoinSegments(kBase, {text}); joined.ok()) {
    Check(Slashes(joined->path) == Slashes(kBase.path) + 1);
    auto sent = urlx::Parse(joined->String());
    Check(sent.ok() && sent->path == joined->path && sent->host == kBase.host);
  } else {
    Check(text.empty() || text == "." || text == "..");
  }
  return 0;
}
