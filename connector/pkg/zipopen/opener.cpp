/*
 * Opener turns a URL into an open archive: it parses the URL, picks a random-access source by
 * scheme (a local file, or ranged HTTP reads with the options' client) and hands it to
 * OpenArchive. NewOpener applies each Option to the options in order before building the Opener.
 */
#include "connector/pkg/zipopen/opener.h"

#include <utility>

#include "connector/pkg/zipopen/random_access.h"
#include "connector/pkg/zipopen/range_reader.h"
#include "pkg/clocking/clock.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "pkg/urlx/url.h"

namespace zipopen {

Option WithHTTPClient(httpc::Client client) {
  return [client = std::move(client)](options& o) { o.http_client = client; };
}

Opener NewOpener(std::vector<Option> opts) {
  options o;
  for (const Option& opt : opts) opt(o);
  // Without a client given, a default one on the real clock is built, so Open always has one.
  if (!o.http_client.valid()) o.http_client = httpc::ClientBuilder(clocking::Real()).Build();
  return Opener(std::move(o));
}

core::Result<ArchivePtr> Opener::Open(const core::Context& ctx, const std::string& url) const {
  auto parsed = urlx::Parse(url);
  if (!parsed.ok()) return parsed.error();
  // Schemes compare case-insensitively; the error below quotes the scheme as it was written.
  const std::string scheme = strx::ToLower(parsed->scheme);
  if (scheme == "file") {
    auto path = urlx::Unescape(parsed->path, false);
    if (!path.ok()) return path.error();
    auto file = OpenFile(*path);
    if (!file.ok()) return file.error();
    return OpenArchive(std::move(*file));
  }
  if (scheme == "http" || scheme == "https") {
    auto remote = OpenRange(ctx, opts_.http_client, url);
    if (!remote.ok()) return remote.error();
    return OpenArchive(std::move(*remote));
  }
  return core::New("unsupported scheme " + strx::Quote(parsed->scheme));
}

}  // namespace zipopen
