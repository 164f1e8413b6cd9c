/*
 * Finds a KELP release in a datacenter's download area and returns a link to its installers
 * document. ListVersions derives the root from the cloud address, GETs its listing and parses the
 * version directories. Without a probe component, FindVersion then picks the newest version with
 * no further requests. With one, it walks the versions newest first, loads each link and sends a
 * one-byte range GET to the component's URL. IsStatusAcceptable and VerifySizeFromContentRange
 * decide whether that range answer shows that the whole file is served.
 */
#include "virtual-appliance-deployer/deployment/download/cloud_index_locator.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/http/httpc/owned_response.h"
#include "pkg/strx/strx.h"
#include "virtual-appliance-deployer/deployment/download/http_get.h"
#include "virtual-appliance-deployer/deployment/download/listing.h"

namespace download {

core::Result<urlx::URL> BuildKelpRootURL(const std::string& cloud_address) {
  auto base = urlx::Parse(cloud_address);
  if (!base.ok()) {
    return core::Wrap(base.error(),
                      fmt::format("invalid cloud address {}", strx::Quote(cloud_address)));
  }
  if (base->scheme.empty() || base->host.empty()) {
    return core::New(fmt::format("invalid cloud address {}: scheme or host is missing",
                                 strx::Quote(cloud_address)));
  }
  urlx::URL ref;
  ref.path = kKelpRootPath;
  return base->ResolveReference(ref);
}

bool IsStatusAcceptable(int status, int64_t expected_size) {
  // 206 means the range was honoured. A plain 200 passes only for an expected size of 0 or less:
  // (200, 0) passes, (200, 1024) fails.
  return status == 206 || (status == 200 && expected_size <= 0);
}

bool VerifySizeFromContentRange(const std::string& content_range, int64_t expected_size) {
  // For "bytes 0-0/1024" and size 1024, the text after the slash parses to 1024 and matches. A
  // value without a slash, or a total that does not parse, fails.
  if (expected_size == 0) return true;
  const size_t slash = content_range.find('/');
  if (slash == std::string::npos) return false;
  auto total = ParseDecimal(std::string_view(content_range).substr(slash + 1));
  return total && *total == expected_size;
}

CloudIndexLocator CloudIndexLocator::ProbeComponent(std::string component_id) const {
  CloudIndexLocator copy = *this;
  copy.probe_component_ = std::move(component_id);
  return copy;
}

core::Result<std::vector<KelpVersion>> CloudIndexLocator::ListVersions(
    const core::Context& ctx) const {
  auto root = BuildKelpRootURL(cloud_address_);
  if (!root.ok()) return root.error();
  const std::string root_text = root->String();
  // The root's text form is parsed again, so text that does not parse fails here with its own
  // message, before any request.
  auto reparsed = urlx::Parse(root_text);
  if (!reparsed.ok()) {
    return core::Wrap(reparsed.error(),
                      fmt::format("failed to parse root URL {}", strx::Quote(root_text)));
  }
  auto body = HttpGet(ctx, client_, root_text, kMaxListingBytes);
  if (!body.ok()) {
    return core::Wrap(body.error(), fmt::format("failed to list kelp root {}", root_text));
  }
  auto versions = ParseKelpVersions(*body);
  if (!versions.ok()) {
    return core::Wrap(versions.error(),
                      fmt::format("failed to parse kelp versions at {}", strx::Quote(root_text)));
  }
  return versions;
}

namespace {

// The installers document of a version: <root>/<raw>/kelp_installers.json.
core::Result<std::string> InstallersDocURL(const std::string& cloud_address, const KelpVersion& v) {
  auto root = BuildKelpRootURL(cloud_address);
  if (!root.ok()) return root.error();
  auto u = urlx::JoinSegments(*root, {v.raw, kInstallersDocName});
  if (!u.ok()) return u.error();
  return u->String();
}

}  // namespace

core::Result<std::shared_ptr<IndexLink>> CloudIndexLocator::FindVersion(
    const core::Context& ctx) const {
  if (!probe_component_.empty()) return FindVersionWithProbe(ctx);
  auto versions = ListVersions(ctx);
  if (!versions.ok()) return versions.error();
  // The first of equal versions wins: only a strictly newer one replaces the current.
  const KelpVersion* newest = &versions->front();
  for (const KelpVersion& v : *versions) {
    if (newest->OlderThan(v)) newest = &v;
  }
  auto url = InstallersDocURL(cloud_address_, *newest);
  if (!url.ok()) return url.error();
  return std::shared_ptr<IndexLink>(
      std::make_shared<CloudIndexLink>(client_, std::move(*url), *newest, insecure_http_));
}

core::Result<std::shared_ptr<IndexLink>> CloudIndexLocator::FindVersionWithProbe(
    const core::Context& ctx) const {
  auto versions = ListVersions(ctx);
  if (!versions.ok()) return versions.error();
  // Sorts descending. stable_sort keeps listing order among equal versions, so the first listed is
  // tried first, as in the unprobed choice.
  std::stable_sort(versions->begin(), versions->end(),
                   [](const KelpVersion& a, const KelpVersion& b) { return b.OlderThan(a); });
  for (const KelpVersion& v : *versions) {
    auto url = InstallersDocURL(cloud_address_, v);
    // A URL error is not passed over: it ends the search.
    if (!url.ok()) return url.error();
    auto link = std::make_shared<CloudIndexLink>(client_, std::move(*url), v, insecure_http_);
    auto reachable = ProbeLink(ctx, *link);
    if (!reachable.ok()) {
      return core::Wrap(reachable.error(), fmt::format("probe failed for version {}", v.raw));
    }
    // The returned link already holds the index loaded by the probe, so a later Load does not
    // fetch again.
    if (*reachable) return std::shared_ptr<IndexLink>(std::move(link));
  }
  return core::New(
      fmt::format("no KELP version found with an accessible {} component (tried {} versions)",
                  strx::Quote(probe_component_), versions->size()));
}

core::Result<bool> CloudIndexLocator::ProbeLink(const core::Context& ctx,
                                                CloudIndexLink& link) const {
  // A release whose document is missing or broken, or that has no usable component, is
  // passed over; only the end of the caller's context stops the search here.
  auto index = link.Load(ctx);
  if (!index.ok()) {
    // IsContextError separates a cancellation, which ends the whole search, from other failures,
    // which only mark this version as unreachable.
    if (IsContextError(index.error())) return index.error();
    return false;
  }
  auto url = (*index)->FindComponent(probe_component_);
  if (!url.ok()) {
    if (IsContextError(url.error())) return url.error();
    return false;
  }
  auto size = (*index)->FindComponentSize(probe_component_);
  // A failed size lookup only skips this version.
  if (!size.ok()) return false;

  const std::string target = url->String();
  // A URL without a host ends the whole search with an error instead of skipping the version.
  if (url->host.empty()) {
    return core::Wrap(core::New("URL has no host"),
                      fmt::format("failed to create probe request for {}", target));
  }
  httpc::Request req = httpc::NewRequest(ctx, "GET", target);
  // Asking for byte 0 only keeps the probe small when the server honours ranges.
  req.header.Set("Range", "bytes=0-0");
  auto sent = client_.Do(req);
  if (!sent.ok()) return core::Wrap(sent.error(), fmt::format("probe request for {}", target));
  httpc::ResponsePtr resp = *sent;
  // Only the head counts; a server that ignores the range would send the whole archive.
  httpc::Release(*resp);
  if (!IsStatusAcceptable(resp->status, *size)) return false;
  // The answer must come over https as well: a redirect to plain http would carry the archive
  // unprotected.
  auto answered = urlx::Parse(resp->request.url.empty() ? target : resp->request.url);
  if (!answered.ok() ||
      !(answered->scheme == "https" || (insecure_http_ && answered->scheme == "http"))) {
    return false;
  }
  // An expected size of 0 skips this check; otherwise the range answer must report the document's
  // size as its total.
  return VerifySizeFromContentRange(resp->header.Get("Content-Range"), *size);
}

}  // namespace download
