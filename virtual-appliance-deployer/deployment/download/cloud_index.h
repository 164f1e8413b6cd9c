// The index of one download-area release: its installers document and its version. A link
// to it fetches the document once and keeps the parsed index.
#pragma once

#include <memory>
#include <string>

#include "pkg/http/httpc/client.h"
#include "virtual-appliance-deployer/deployment/download/index.h"
#include "virtual-appliance-deployer/deployment/download/installers_doc.h"
#include "virtual-appliance-deployer/deployment/download/kelp_version.h"

namespace download {

class CloudIndex final : public Index {
 public:
  // `insecure_http`: a component file at a plain http URL is accepted (tests only); otherwise
  // only https URLs are given out, so the archive never travels unprotected.
  CloudIndex(KelpInstallersDoc doc, KelpVersion version, bool insecure_http)
      : doc_(std::move(doc)), version_(std::move(version)), insecure_http_(insecure_http) {}

  // The appliance agent's URL. Errors: "failed to find component %q: %w" around the
  // document's lookup error, "invalid URL for component %q: %w", and "component %q is not
  // served over https: %s" for a URL of another scheme.
  core::Result<urlx::URL> FindComponent(std::string_view component_id) const override;
  // The appliance agent's size; 0 when the document gives none. Error: "failed to find
  // component size %q: %w".
  core::Result<int64_t> FindComponentSize(std::string_view component_id) const override;
  // The release's directory name as listed.
  std::string Version() const override { return version_.raw; }

 private:
  KelpInstallersDoc doc_;
  KelpVersion version_;
  bool insecure_http_;
};

class CloudIndexLink final : public IndexLink {
 public:
  CloudIndexLink(httpc::Client client, std::string url, KelpVersion version, bool insecure_http)
      : client_(std::move(client)),
        url_(std::move(url)),
        version_(std::move(version)),
        insecure_http_(insecure_http) {}

  // The cached index, or GET of the installers document (exactly 200), decoded and then kept.
  // Errors: those of HttpGetDocument, and "failed to parse %s: %w" for a document that does
  // not decode.
  core::Result<std::shared_ptr<const Index>> Load(const core::Context& ctx) override;

  const std::string& url() const { return url_; }
  const KelpVersion& version() const { return version_; }

 private:
  httpc::Client client_;
  std::string url_;
  KelpVersion version_;
  bool insecure_http_;
  // Empty until the first successful Load. No lock: a link has one user at a time.
  std::shared_ptr<const Index> cached_;
};

}  // namespace download
