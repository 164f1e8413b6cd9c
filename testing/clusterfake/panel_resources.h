// PanelResources: the resources of the administration panel's REST API (version 2) with the
// state a test can set and read back, served below /api/v2 by the panel fake (Panel), which
// checks the session first.
//
//   clusterfake::Panel panel(server);
//   std::string sp = panel.resources().AddStoragePolicy({{"name", "gold"}, {"tier", 1}});
//   panel.resources().SetComputeStatus("warning");
//   ... run the client ...
//   EXPECT_EQ(panel.resources().DomainQuota("d1")->storage_policies.at("gold"), 100);
//
// Routes, as the panel answers them (a body that is no JSON object, or a field of the wrong
// type: 400; an unknown id: 404; errors in the panel's form {"error":{"message"}}):
//   GET  clusters/                        {"data":[{"id","name"}]}
//   GET  {cluster}/s3/                    {"enabled"} of the cluster's object storage
//   GET  compute/cluster/                 {"status"} ("active" unless set)
//   GET  compute/domain-quotas/{domain}/  the domain's limits (-1 until set) with "used" 0
//   POST compute/domain-quotas/{domain}/  merges the limits sent; 200 with a JSON string
//   POST compute/quotas/{project}/        merges the project's storage limits; the same answer
//   GET  domains                          {"data":[{"id","name",...}]} in the order added
//   GET  domains/{d}/idp/                 {"data":[idp...]} in creation order
//   POST domains/{d}/idp/                 creates a provider from the body (201), as GET
//   GET  domains/{d}/idp/{idp}            the identity provider, without its client secret
//   PATCH domains/{d}/idp/{idp}/          merges the fields sent (not "id", "domain_id");
//                                         answers as GET
//   GET|POST|DELETE domains/{d}/projects/{p}/s3   the project's object storage: 404 until a
//                                         POST enables it (404 for the POST too when no cluster
//                                         has object storage), 201 for the POST, 204 for DELETE
//   POST|DELETE .../s3/quotas             {"quota_gigabytes":"<n>"} sets the quota (200), DELETE
//                                         resets it (204); 404 without the project's storage
//   GET  .../s3/usage                     the usage set for the project, else none stored
//   PUT  s3service/domain/{domain}/       stores {"enabled"}; 200
//   GET|POST storage_policies/            the list; a POST adds a policy (201; 409 for a name
//                                         already taken, 400 without a name)
//
// Not modelled: the panel's other resources (users, VMs, networks, ...), paging, the "used"
// parts of quotas, checks of limits against usage or of storage-policy keys against the
// policies, permissions beyond the session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/http/server/request.h"
#include "pkg/http/server/response.h"

namespace clusterfake {

struct Inventory;

class PanelResources {
 public:
  struct ClusterInfo {
    int64_t id = 0;
    std::string name;
    bool s3_enabled = false;
  };
  // Limits as stored: "cores", "ram", "floating_ips", "ipsec_site_connection",
  // "load_balancer", "cluster" and "volumes_backups"; storage policies and placement by key.
  struct Quota {
    std::map<std::string, int64_t> limits;
    std::map<std::string, int64_t> storage_policies;
    std::map<std::string, int64_t> placement;
  };

  // One cluster (id 1, "cluster1") with object storage; compute "active"; nothing else.
  PanelResources();

  // Answers a request below /api/v2 (the session is checked by the caller).
  server::Response Serve(server::Request& req);

  void SetClusters(std::vector<ClusterInfo> clusters);
  void SetComputeStatus(std::string status);
  // Stores a policy as the panel would create it (defaults for what it lacks, a new id when
  // it has none); returns the id.
  std::string AddStoragePolicy(nlohmann::json policy);
  // Adds a domain named `name`; returns its id ("domain-<n>").
  std::string AddDomain(const std::string& name);
  // Names the domain `id` (added when unknown), as the panel shows a domain of the identity
  // service under that service's id and name.
  void NameDomain(const std::string& id, const std::string& name);
  // Stores an identity provider of `domain` (added under its id when unknown) as if created
  // through the API; returns its id (a new one when it has none). A provider with the id of a
  // stored one replaces it.
  std::string AddIDP(const std::string& domain, nlohmann::json idp);
  void SetS3Usage(const std::string& project, nlohmann::json usage);

  std::vector<nlohmann::json> StoragePolicies() const;
  // The stored provider, client secret included.
  std::optional<nlohmann::json> IDP(const std::string& domain, const std::string& id) const;
  // The domain's stored providers in creation order (client secrets included).
  std::vector<nlohmann::json> IDPs(const std::string& domain) const;
  std::optional<Quota> DomainQuota(const std::string& domain) const;
  std::optional<Quota> ProjectQuota(const std::string& project) const;
  // The project's object storage record; none while it is not enabled.
  std::optional<nlohmann::json> S3(const std::string& project) const;
  std::optional<bool> S3Service(const std::string& domain) const;
  // Adds every resource this fake holds to `inv` (see inventory.h).
  void Snapshot(Inventory& inv) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace clusterfake
