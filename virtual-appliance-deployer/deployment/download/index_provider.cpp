/*
 * Each With method changes a copy and returns it, leaving the receiver as it was, so one base
 * provider can be shared and varied. The factories pass the shared client to each locator. Cloud
 * also passes the insecure-http flag. The build storage locators get fixed https roots under the
 * configured hosts.
 */
#include "virtual-appliance-deployer/deployment/download/index_provider.h"

namespace download {

IndexProvider IndexProvider::WithHTTPClient(httpc::Client client) const {
  IndexProvider copy = *this;
  copy.client_ = std::move(client);
  return copy;
}

IndexProvider IndexProvider::WithBuildStorageHosts(std::string released_host,
                                                   std::string builds_host) const {
  IndexProvider copy = *this;
  copy.released_host_ = std::move(released_host);
  copy.builds_host_ = std::move(builds_host);
  return copy;
}

IndexProvider IndexProvider::WithInsecureHTTP(bool insecure) const {
  IndexProvider copy = *this;
  copy.insecure_http_ = insecure;
  return copy;
}

CloudIndexLocator IndexProvider::Cloud(std::string cloud_address) const {
  return CloudIndexLocator(client_, std::move(cloud_address), insecure_http_);
}

BuildStorageIndexLocator IndexProvider::ReleasedBuildStorage() const {
  return BuildStorageIndexLocator(client_, "https://" + released_host_ + "/released/vx/main/");
}

BuildStorageIndexLocator IndexProvider::BuildStorage() const {
  return BuildStorageIndexLocator(client_, "https://" + builds_host_ + "/builds/vx/main/");
}

}  // namespace download
