// The panel's REST API as a tree of links. Every link is an immutable value holding one REST
// endpoint (the API client and an address); links are made from their parent, and operations
// send exactly one request through the API client (session middleware, retrying layer). Any
// number of workers may use them at once.
//
//   webcp::API api = webcp::NewAPI(panel_url, api_client);
//   auto idp = api.Domains().Domain("d1").IDPs().IDP("i1").Get(ctx);
//
// Identifiers become exactly one path segment each (a "/" in one is escaped); an empty id, "."
// or ".." makes every operation of the link fail before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connector/internal/webcp/records.h"
#include "pkg/clients/endpoint/endpoint.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace webcp {

struct IDP;
struct S3;
struct S3Quotas;
struct S3Usage;
struct Cluster;
struct DomainQuota;
struct StoragePolicy;
struct StoragePolicyList;
struct ClusterInfoList;

// What every link has: its endpoint.
class link {
 public:
  link() = default;
  explicit link(endpoint::Endpoint e) : e_(std::move(e)) {}
  const urlx::URL& URL() const { return e_.URL(); }

 protected:
  // A child link's endpoint: `segments` joined below this address, then a "/" appended when
  // `slash` is set and the path lacks one.
  endpoint::Endpoint Join(const std::vector<std::string>& segments, bool slash) const;
  endpoint::Endpoint e_;
};

class S3QuotasLink : public link {
 public:
  using link::link;
  // POST; `quota_gigabytes` is the quota as decimal text. 200.
  core::Result<S3Quotas> Post(const core::Context& ctx, const std::string& quota_gigabytes) const;
  // DELETE; 204 or 200.
  core::Error Delete(const core::Context& ctx) const;
};

class S3UsageLink : public link {
 public:
  using link::link;
  core::Result<S3Usage> Get(const core::Context& ctx) const;
};

class S3Link : public link {
 public:
  using link::link;
  S3QuotasLink Quotas() const;
  S3UsageLink Usage() const;
  // None without error when the panel answers 404 (no object storage for the project).
  core::Result<std::optional<S3>> Get(const core::Context& ctx) const;
  // Enables object storage for the project (no body); none without error on 404.
  core::Result<std::optional<S3>> Post(const core::Context& ctx) const;
  // 204 or 200; the answer's body is not read.
  core::Error Delete(const core::Context& ctx) const;
};

class ProjectLink : public link {
 public:
  using link::link;
  S3Link S3() const;
};

class IDPLink : public link {
 public:
  using link::link;
  core::Result<IDP> Get(const core::Context& ctx) const;
  // PATCH at the link's address with a "/" appended; the result keeps this link.
  core::Result<IDP> Put(const core::Context& ctx, const kpx_client::KPXIDPRequest& args) const;
};

class IDPListLink : public link {
 public:
  using link::link;
  IDPLink IDP(const std::string& idp_id) const;
};

class DomainLink : public link {
 public:
  using link::link;
  IDPListLink IDPs() const;
  ProjectLink Project(const std::string& project_id) const;
};

class DomainListLink : public link {
 public:
  using link::link;
  DomainLink Domain(const std::string& domain_id) const;
};

class StoragePolicyLink : public link {
 public:
  using link::link;
};

class StoragePolicyListLink : public link {
 public:
  using link::link;
  StoragePolicyLink StoragePolicy(const std::string& policy_id) const;
  core::Result<StoragePolicyList> Get(const core::Context& ctx) const;
  // 200 or 201; the result's link is the new policy's.
  core::Result<webcp::StoragePolicy> Post(const core::Context& ctx,
                                          const StoragePolicyArgs& args) const;
};

class ClusterLink : public link {
 public:
  using link::link;
  core::Result<webcp::Cluster> Get(const core::Context& ctx) const;
};

class DomainQuotaLink : public link {
 public:
  using link::link;
  core::Result<DomainQuota> Get(const core::Context& ctx) const;
  // 200 or 201; the answer must be a JSON string, which is dropped.
  core::Error Post(const core::Context& ctx, const QuotaArgs& args) const;
};

class DomainQuotas : public link {
 public:
  using link::link;
  DomainQuotaLink Domain(const std::string& domain_id) const;
};

class ProjectQuotaLink : public link {
 public:
  using link::link;
  // 200 or 201; the answer must be a JSON string, which is dropped.
  core::Error Post(const core::Context& ctx, const QuotaShortArgs& args) const;
};

class Quotas : public link {
 public:
  using link::link;
  ProjectQuotaLink Project(const std::string& project_id) const;
};

class ComputeLink : public link {
 public:
  using link::link;
  ClusterLink Cluster() const;
  webcp::DomainQuotas DomainQuotas() const;
  webcp::Quotas Quotas() const;
};

class S3StatusLink : public link {
 public:
  using link::link;
  core::Result<S3StatusData> Get(const core::Context& ctx) const;
};

class ClusterAPILink : public link {
 public:
  using link::link;
  S3StatusLink S3Status() const;
};

class ClustersLink : public link {
 public:
  ClustersLink() = default;
  ClustersLink(endpoint::Endpoint e, endpoint::Endpoint root)
      : link(std::move(e)), root_(std::move(root)) {}
  // Below the API's root, not below clusters/.
  ClusterAPILink Cluster(int64_t cluster_id) const;
  core::Result<ClusterInfoList> Get(const core::Context& ctx) const;

 private:
  endpoint::Endpoint root_;
};

class S3ServiceDomainLink : public link {
 public:
  using link::link;
  // PUT {"enabled": ...}; 200, the answer's body is not read.
  core::Error Put(const core::Context& ctx, bool enabled) const;
};

class API : public link {
 public:
  using link::link;
  DomainListLink Domains() const;
  StoragePolicyListLink StoragePolicies() const;
  ComputeLink Compute() const;
  ClustersLink Clusters() const;
  S3ServiceDomainLink S3ServiceDomain(const std::string& domain_id) const;
};

// The API rooted at `panel` with "api/v2" joined to its path (repeated slashes merged, no
// trailing slash).
API NewAPI(const urlx::URL& panel, httpc::Client client);

// Results: the link used and the decoded data, so that a caller can go on from a result.
struct IDP {
  IDPLink link;
  kpx_client::KPXIDPResponse data;
};
struct S3 {
  S3Link link;
  S3Data data;
};
struct S3Quotas {
  S3QuotasLink link;
  S3QuotasData data;
};
struct S3Usage {
  S3UsageLink link;
  S3UsageData data;
};
struct Cluster {
  ClusterLink link;
  ClusterData data;
};
struct DomainQuota {
  DomainQuotaLink link;
  QuotaData data;
};
struct StoragePolicy {
  StoragePolicyLink link;
  StoragePolicyData data;
};
struct StoragePolicyList {
  std::vector<StoragePolicy> items;
  StoragePolicyListLink link;
};
struct ClusterInfoItem {
  ClusterAPILink link;
  ClusterInfo data;
};
struct ClusterInfoList {
  std::vector<ClusterInfoItem> items;
  ClustersLink link;
};

}  // namespace webcp
