#include "connector/pkg/va/vaimg/cache.h"

#include <utility>

namespace vaimg {

struct Cache::State {};

std::string cacheImageName(const ImageVersion& version) {
  return "zarn-velt-va-" + version.String() + "-cache";
}

Cache NewCache(GlanceImagesPtr glance, std::string component, std::vector<Option> opts) {
  Cache c;
  c.glance_ = std::move(glance);
  c.component_ = std::move(component);
  for (const Option& o : opts) o(c.opts_);
  // Without a client of the caller, a plain one on the real clock.
  if (!c.opts_.http_client.valid())
    c.opts_.http_client = httpc::ClientBuilder(clocking::Real()).Build();
  if (!c.opts_.image_http_client.valid()) c.opts_.image_http_client = c.opts_.http_client;
  c.state_ = std::make_shared<Cache::State>();
  return c;
}

core::Result<Lease> Cache::AcquireImage(const core::Context&, const std::string&,
                                        const ImageVersion&, const SinkFactory&) {
  return core::New("image cache: not built yet");
}

core::Error Cache::Cleanup(const core::Context&, const KeepFunc&) { return {}; }

}  // namespace vaimg
