// CloudIndexLocator: finds a release in the download area of a cloud datacenter. The area is
// a directory listing of release versions under "/download/u/kelp/4.0/" of the datacenter's
// address; each release directory holds an installers document ("kelp_installers.json").
//
// Without a probe component the newest listed version is chosen and nothing is fetched but
// the listing. With one, the versions are tried newest first until the component's file
// answers a one-byte range request (and, when the document gives its size, the range answer
// proves that the server holds that many bytes).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/http/httpc/client.h"
#include "virtual-appliance-deployer/deployment/download/cloud_index.h"
#include "virtual-appliance-deployer/deployment/download/index.h"
#include "virtual-appliance-deployer/deployment/download/kelp_version.h"

namespace download {

inline constexpr char kKelpRootPath[] = "/download/u/kelp/4.0/";
inline constexpr char kInstallersDocName[] = "kelp_installers.json";

// The download area's root for a datacenter address: scheme, user info, host and port of the
// address with the path "/download/u/kelp/4.0/". Errors: "invalid cloud address %q: %w",
// "invalid cloud address %q: scheme or host is missing".
core::Result<urlx::URL> BuildKelpRootURL(const std::string& cloud_address);

// Whether a range answer's status can stand for the whole file: 206, or 200 when no size is
// expected.
bool IsStatusAcceptable(int status, int64_t expected_size);

// Whether the total after the "/" of a "Content-Range" value equals the expected size; an
// expected size of 0 always passes.
bool VerifySizeFromContentRange(const std::string& content_range, int64_t expected_size);

class CloudIndexLocator final : public IndexLocator {
 public:
  CloudIndexLocator(httpc::Client client, std::string cloud_address, bool insecure_http)
      : client_(std::move(client)),
        cloud_address_(std::move(cloud_address)),
        insecure_http_(insecure_http) {}

  // A copy that probes this component; empty: no probing.
  CloudIndexLocator ProbeComponent(std::string component_id) const;

  // Without probing: a link to the newest version's installers document (the first listed of
  // equal versions), not fetched yet. With probing: the link of the newest version whose
  // component is reachable, its index already loaded. Errors: see the listing and
  // "probe failed for version %s: %w" (which ends the search at once), "no KELP version found
  // with an accessible %q component (tried %d versions)".
  core::Result<std::shared_ptr<IndexLink>> FindVersion(const core::Context& ctx) const override;

  // The listed versions, in listing order, each text once. Errors: "failed to parse root URL
  // %q: %w", "failed to list kelp root %s: %w", "failed to parse kelp versions at %q: %w".
  core::Result<std::vector<KelpVersion>> ListVersions(const core::Context& ctx) const;

  const std::string& probe_component() const { return probe_component_; }

 private:
  core::Result<std::shared_ptr<IndexLink>> FindVersionWithProbe(const core::Context& ctx) const;
  // Reachable or not; an error only for a cancellation or a probe request that fails.
  core::Result<bool> ProbeLink(const core::Context& ctx, CloudIndexLink& link) const;

  httpc::Client client_;
  std::string cloud_address_;
  bool insecure_http_;
  std::string probe_component_;
};

}  // namespace download
