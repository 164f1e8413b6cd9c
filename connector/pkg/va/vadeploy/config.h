// The input of one appliance deployment run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/pkg/va/vadeploy/activity_kind.h"
#include "connector/pkg/va/vaimg/glance_images.h"
#include "connector/pkg/va/vavm/appliance_config.h"
#include "pkg/clocking/clock.h"
#include "pkg/http/httpc/client.h"

namespace vadeploy {

struct Config {
  // The cluster's services, in the scope where the image and the VM are made; required.
  std::shared_ptr<openstack::Hub> Hub;
  // Build discovery and the image cache's own requests; absent (not valid): a client without
  // special settings.
  httpc::Client HTTPClient;
  // Reads the appliance archive; absent: HTTPClient.
  httpc::Client ImageHTTPClient;
  // The registration's cloud datacenter; its download area is searched when no build-storage
  // source is set.
  std::string DatacenterURL;
  // The datacenters of all registrations; the cache clean-up keeps their builds.
  std::vector<std::string> AllDatacenterURLs;
  // Empty (download area), "released" or "builds".
  std::string BuildStorageSource;
  // Empty: "master".
  std::string BuildStorageBranch;
  // A decimal build number; empty: the newest build.
  std::string BuildStorageBuild;
  // Hosts of the build storage's two trees; empty: the configuration's defaults.
  std::string BuildStorageReleasedHost;
  std::string BuildStorageBuildsHost;
  vavm::ApplianceConfig Appliance;
  std::string Name;
  std::string FlavorID;
  std::vector<std::string> NetworkIDs;
  // Empty: the cluster's default volume type.
  std::string VolumeType;
  // Absent: every activity's reports are dropped.
  NewActivityFunc NewActivity;
  // Called with the new VM's id as soon as the compute service answered its create, before the
  // wait for it; may be empty.
  std::function<void(const std::string& vm_id)> OnVMCreated;
  // The project the hub is scoped to (the registration's VA project): the image caches of one
  // project share their uploads in flight and their pins across the process.
  std::string ProjectID;
  // Opens the image store of an upload, which other runs may join and which outlives this
  // run's hub; absent: the upload uses Hub.
  vaimg::UploadImagesFunc UploadImages;
  // Accept archives and indexes at plain http addresses. Only tests set it: in service the
  // appliance comes over https alone.
  bool InsecureHTTP = false;
  // Paces the VM creation's progress estimate and the cache's image ages; null: the real clock.
  clocking::Clock* Clock = nullptr;
};

}  // namespace vadeploy
