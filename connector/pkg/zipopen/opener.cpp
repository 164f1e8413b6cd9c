#include "connector/pkg/zipopen/opener.h"

#include <utility>

#include "pkg/clocking/clock.h"

namespace zipopen {

Option WithHTTPClient(httpc::Client client) {
  return [client = std::move(client)](options& o) { o.http_client = client; };
}

Opener NewOpener(std::vector<Option> opts) {
  options o;
  for (const Option& opt : opts) opt(o);
  if (!o.http_client.valid()) o.http_client = httpc::ClientBuilder(clocking::Real()).Build();
  return Opener(std::move(o));
}

core::Result<ArchivePtr> Opener::Open(const core::Context&, const std::string&) const {
  return core::New("zip opener: not built yet");
}

}  // namespace zipopen
