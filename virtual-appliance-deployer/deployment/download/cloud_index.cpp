/*
 * Answers component lookups from a parsed installers document, and loads that document lazily
 * behind a link. CloudIndexLink::Load fetches and parses the document once, then keeps the
 * CloudIndex, so later loads return the same object without any request.
 */
#include "virtual-appliance-deployer/deployment/download/cloud_index.h"

#include <fmt/format.h>

#include "pkg/strx/strx.h"
#include "virtual-appliance-deployer/deployment/download/http_get.h"

namespace download {

core::Result<urlx::URL> CloudIndex::FindComponent(std::string_view component_id) const {
  auto agent = doc_.FindAgent(component_id);
  if (!agent.ok()) {
    return core::Wrap(agent.error(),
                      fmt::format("failed to find component {}", strx::Quote(component_id)));
  }
  auto u = urlx::Parse(agent->url);
  if (!u.ok()) {
    return core::Wrap(u.error(),
                      fmt::format("invalid URL for component {}", strx::Quote(component_id)));
  }
  // Only https passes, unless insecure_http_ is set, which also admits http. E.g. an ftp URL fails
  // either way.
  if (u->scheme != "https" && !(insecure_http_ && u->scheme == "http")) {
    return core::New(fmt::format("component {} is not served over https: {}",
                                 strx::Quote(component_id), agent->url));
  }
  return u;
}

core::Result<int64_t> CloudIndex::FindComponentSize(std::string_view component_id) const {
  auto agent = doc_.FindAgent(component_id);
  if (!agent.ok()) {
    return core::Wrap(agent.error(),
                      fmt::format("failed to find component size {}", strx::Quote(component_id)));
  }
  return agent->size;
}

core::Result<std::shared_ptr<const Index>> CloudIndexLink::Load(const core::Context& ctx) {
  // A failed load leaves cached_ empty, so the next call tries the fetch again.
  if (cached_) return cached_;
  auto body = HttpGetDocument(ctx, client_, url_, kMaxInstallersDocBytes);
  if (!body.ok()) return body.error();
  auto doc = ParseInstallersDoc(*body);
  if (!doc.ok()) return core::Wrap(doc.error(), fmt::format("failed to parse {}", url_));
  cached_ = std::make_shared<const CloudIndex>(std::move(*doc), version_, insecure_http_);
  return cached_;
}

}  // namespace download
