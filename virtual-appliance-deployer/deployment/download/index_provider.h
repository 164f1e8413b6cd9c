// IndexProvider: makes the locators of the two appliance sources, all with one HTTP client,
// whose TLS, proxy and time-out settings apply to every request of discovery.
//
//   download::IndexProvider p = download::IndexProvider()
//       .WithHTTPClient(client)
//       .WithBuildStorageHosts(cfg.GetBuildStorageReleasedHost(), cfg.GetBuildStorageBuildsHost());
//   auto cloud = p.Cloud(datacenter_url).ProbeComponent(download::kApplianceComponentID);
//   auto ci = p.BuildStorage().Branch("release/24.10").Build(1234);
#pragma once

#include <string>

#include "pkg/http/httpc/client.h"
#include "virtual-appliance-deployer/deployment/download/build_storage_index_locator.h"
#include "virtual-appliance-deployer/deployment/download/cloud_index_locator.h"

namespace download {

class IndexProvider {
 public:
  IndexProvider WithHTTPClient(httpc::Client client) const;
  // The hosts ("name" or "name:port") of the released-builds and the CI-builds trees; both
  // are reached over https.
  IndexProvider WithBuildStorageHosts(std::string released_host, std::string builds_host) const;
  // Accepts download-area archives at plain http URLs. Only tests set it: in service the
  // archive is fetched over https alone.
  IndexProvider WithInsecureHTTP(bool insecure) const;

  // The download area of a datacenter address, without probing.
  CloudIndexLocator Cloud(std::string cloud_address) const;
  // The newest build of branch "master" in "https://<released host>/released/vx/main/".
  BuildStorageIndexLocator ReleasedBuildStorage() const;
  // The newest build of branch "master" in "https://<builds host>/builds/vx/main/".
  BuildStorageIndexLocator BuildStorage() const;

 private:
  httpc::Client client_;
  std::string released_host_;
  std::string builds_host_;
  bool insecure_http_ = false;
};

}  // namespace download
