/*
 * Builds the panel's API address tree and performs its calls. Each link method makes a child
 * endpoint by joining path segments below its own endpoint, with a trailing slash added on
 * request. Each operation sends one request through Perform, which passes only the listed statuses
 * to the handlers and sends every other status to unexpectedStatus. Results pair the decoded body
 * with the link that made the call; list answers are unwrapped from their "data" array, and each
 * entry gets a link built from its id. S3 Get and Post turn a 404 into an empty optional instead
 * of an error.
 */
#include "connector/internal/webcp/links.h"

#include <nlohmann/json.hpp>

#include "connector/internal/webcp/record_fields.h"
#include "connector/internal/webcp/unexpected_status.h"
#include "pkg/clients/endpoint/response_json.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/urlx/path.h"

namespace webcp {

namespace {

// The list answers: {"data": [...]}.
template <class T>
struct listAnswer {
  std::vector<T> data;
};

// The field table jsonrec finds through the Tag overload. "data" is optional, so an answer of {}
// decodes to an empty list instead of failing, as the clusters test checks.
template <class T>
constexpr auto JsonFields(jsonrec::Tag<listAnswer<T>>) {
  return jsonrec::Fields(jsonrec::Optional("data", &listAnswer<T>::data));
}

// Converts request arguments through the JSON conversion of their type into ordered_json. The
// field order of the record is kept, so bodies can be compared as exact strings.
nlohmann::ordered_json Encode(const auto& args) {
  nlohmann::ordered_json j = args;
  return j;
}

// A call with the session's statuses: `accepted` handled by `handlers`, everything else an
// unexpected-status error.
core::Error Perform(const core::Context& ctx, const endpoint::Performer& p,
                    std::vector<int> accepted, std::vector<endpoint::ResponseHandler> handlers) {
  // A status outside `accepted` never reaches the handlers. That is why a 404 on DELETE comes back
  // as an error that httperr::IsNotFound recognises, while S3Answer can turn the same 404 into an
  // empty result.
  return p.Case(std::move(accepted))
      .Then(std::move(handlers))
      .Default(unexpectedStatus)
      .PerformRequest(ctx);
}

}  // namespace

namespace {

// Returns e unchanged when its path already ends in '/', so applying it twice still gives one
// slash. Otherwise it copies the URL and appends '/'. For example, .../idp/i1 becomes .../idp/i1/
// and .../compute/ stays as it is; an empty path becomes "/".
endpoint::Endpoint WithSlash(const endpoint::Endpoint& e) {
  if (!e.URL().path.empty() && e.URL().path.back() == '/') return e;
  urlx::URL u = e.URL();
  u.path += '/';
  return e.WithURL(std::move(u));
}

// Shared by link::Join and ClustersLink::Cluster, which joins below root_ instead of e_. The slash
// is added after the join, so it ends the last segment.
endpoint::Endpoint JoinBelow(const endpoint::Endpoint& base,
                             const std::vector<std::string>& segments, bool slash) {
  endpoint::Endpoint e = base.WithJoinedPath(segments);
  return slash ? WithSlash(e) : e;
}

}  // namespace

endpoint::Endpoint link::Join(const std::vector<std::string>& segments, bool slash) const {
  return JoinBelow(e_, segments, slash);
}

// The panel path is wrapped in slashes and cleaned, so "", "/" and "/prefix/" each give a path
// with single slashes ending in api/v2. For example, "//a//b//" becomes "/a/b/api/v2".
API NewAPI(const urlx::URL& panel, httpc::Client client) {
  urlx::URL root = panel;
  root.path = urlx::CleanPath("/" + panel.path + "/api/v2");
  return API(endpoint::Endpoint(std::move(client), std::move(root)));
}

// Collection links end in a slash (domains/, storage_policies/, compute/, clusters/), and their
// list calls are sent to those exact paths.
DomainListLink API::Domains() const { return DomainListLink(Join({"domains"}, true)); }
StoragePolicyListLink API::StoragePolicies() const {
  return StoragePolicyListLink(Join({"storage_policies"}, true));
}
ComputeLink API::Compute() const { return ComputeLink(Join({"compute"}, true)); }
// The root endpoint e_ is handed down as the second endpoint, so cluster ids are joined below the
// root. Cluster 7 is api/v2/7/, not api/v2/clusters/7/.
ClustersLink API::Clusters() const { return ClustersLink(Join({"clusters"}, true), e_); }
S3ServiceDomainLink API::S3ServiceDomain(const std::string& domain_id) const {
  return S3ServiceDomainLink(Join({"s3service", "domain", domain_id}, true));
}

// Item links for domains, IDPs, projects and storage policies get no trailing slash, so
// IDPLink::Put appends one itself for its PATCH.
DomainLink DomainListLink::Domain(const std::string& domain_id) const {
  return DomainLink(Join({domain_id}, false));
}
IDPListLink DomainLink::IDPs() const { return IDPListLink(Join({"idp"}, true)); }
ProjectLink DomainLink::Project(const std::string& project_id) const {
  return ProjectLink(Join({"projects", project_id}, false));
}
IDPLink IDPListLink::IDP(const std::string& idp_id) const { return IDPLink(Join({idp_id}, false)); }
S3Link ProjectLink::S3() const { return S3Link(Join({"s3"}, false)); }
S3QuotasLink S3Link::Quotas() const { return S3QuotasLink(Join({"quotas"}, false)); }
S3UsageLink S3Link::Usage() const { return S3UsageLink(Join({"usage"}, false)); }
StoragePolicyLink StoragePolicyListLink::StoragePolicy(const std::string& policy_id) const {
  return StoragePolicyLink(Join({policy_id}, false));
}
ClusterLink ComputeLink::Cluster() const { return ClusterLink(Join({"cluster"}, true)); }
DomainQuotas ComputeLink::DomainQuotas() const {
  return webcp::DomainQuotas(Join({"domain-quotas"}, true));
}
Quotas ComputeLink::Quotas() const { return webcp::Quotas(Join({"quotas"}, true)); }
// Compute quota items keep a slash: domain d1 gives compute/domain-quotas/d1/.
DomainQuotaLink DomainQuotas::Domain(const std::string& domain_id) const {
  return DomainQuotaLink(Join({domain_id}, true));
}
ProjectQuotaLink Quotas::Project(const std::string& project_id) const {
  return ProjectQuotaLink(Join({project_id}, true));
}
// Joins below root_ rather than e_. With id 7 the address is api/v2/7/, and its S3Status child is
// api/v2/7/s3/.
ClusterAPILink ClustersLink::Cluster(int64_t cluster_id) const {
  return ClusterAPILink(JoinBelow(root_, {std::to_string(cluster_id)}, true));
}
S3StatusLink ClusterAPILink::S3Status() const { return S3StatusLink(Join({"s3"}, true)); }

// Operations.

core::Result<ClusterInfoList> ClustersLink::Get(const core::Context& ctx) const {
  // The whole list is decoded first and only then turned into items. A failed call or a failed
  // decode therefore returns the error with no partial list.
  listAnswer<ClusterInfo> answer;
  if (core::Error err =
          Perform(ctx, e_.With("GET"), {200}, {endpoint::ResponseBodyRecord(&answer)}))
    return err;
  // The list keeps *this as its link, and each item's link comes from Cluster(c.id), which places
  // it below the API root.
  ClusterInfoList out{{}, *this};
  for (ClusterInfo& c : answer.data) out.items.push_back({Cluster(c.id), std::move(c)});
  return out;
}

core::Result<S3StatusData> S3StatusLink::Get(const core::Context& ctx) const {
  S3StatusData out;
  if (core::Error err = Perform(ctx, e_.With("GET"), {200}, {endpoint::ResponseBodyRecord(&out)}))
    return err;
  return out;
}

core::Result<Cluster> ClusterLink::Get(const core::Context& ctx) const {
  // The link is set before the call and the body decodes straight into out.data, so the returned
  // Cluster carries this link.
  webcp::Cluster out{*this, {}};
  if (core::Error err =
          Perform(ctx, e_.With("GET"), {200}, {endpoint::ResponseBodyRecord(&out.data)}))
    return err;
  return out;
}

core::Result<DomainQuota> DomainQuotaLink::Get(const core::Context& ctx) const {
  DomainQuota out{*this, {}};
  if (core::Error err =
          Perform(ctx, e_.With("GET"), {200}, {endpoint::ResponseBodyRecord(&out.data)}))
    return err;
  return out;
}

core::Error DomainQuotaLink::Post(const core::Context& ctx, const QuotaArgs& args) const {
  // Decoding into a std::string is the only check on the answer. Any other JSON, such as an
  // object, fails even with 200 or 201, and the string's value is never used.
  std::string dropped;
  return Perform(ctx, e_.With("POST").RequestBodyOrderedJSON(Encode(args)), {200, 201},
                 {endpoint::ResponseBodyRecord(&dropped)});
}

core::Error ProjectQuotaLink::Post(const core::Context& ctx, const QuotaShortArgs& args) const {
  std::string dropped;
  return Perform(ctx, e_.With("POST").RequestBodyOrderedJSON(Encode(args)), {200, 201},
                 {endpoint::ResponseBodyRecord(&dropped)});
}

core::Result<IDP> IDPLink::Get(const core::Context& ctx) const {
  webcp::IDP out{*this, {}};
  if (core::Error err =
          Perform(ctx, e_.With("GET"), {200}, {endpoint::ResponseBodyRecord(&out.data)}))
    return err;
  return out;
}

core::Result<IDP> IDPLink::Put(const core::Context& ctx,
                               const kpx_client::KPXIDPRequest& args) const {
  webcp::IDP out{*this, {}};
  // The PATCH goes to a copy of the endpoint with a slash appended, while out keeps the link
  // without the slash. A later Get on the result therefore uses the address without the slash.
  const endpoint::Endpoint slashed = WithSlash(e_);
  if (core::Error err = Perform(ctx, slashed.With("PATCH").RequestBodyOrderedJSON(Encode(args)),
                                {200}, {endpoint::ResponseBodyRecord(&out.data)}))
    return err;
  return out;
}

namespace {

// S3 Get and Post: 404 means the cluster has no object storage for the project.
core::Result<std::optional<S3>> S3Answer(const core::Context& ctx, const S3Link& link,
                                         const endpoint::Performer& p, std::vector<int> accepted) {
  // IsNotFound is tested before the general error check, so a 404 yields an empty optional with no
  // error. Any other failure is passed through as it is.
  S3 out{link, {}};
  core::Error err = Perform(ctx, p, std::move(accepted), {endpoint::ResponseBodyRecord(&out.data)});
  if (httperr::IsNotFound(err)) return std::optional<S3>();
  if (err) return err;
  return std::optional<S3>(std::move(out));
}

}  // namespace

core::Result<std::optional<S3>> S3Link::Get(const core::Context& ctx) const {
  return S3Answer(ctx, *this, e_.With("GET"), {200});
}

core::Result<std::optional<S3>> S3Link::Post(const core::Context& ctx) const {
  // No request body is attached, so the enabling POST is empty, and both 201 and 200 decode the
  // answer.
  return S3Answer(ctx, *this, e_.With("POST"), {201, 200});
}

// 404 is not accepted here and is not turned into an empty result as it is in Get and Post. It
// reaches unexpectedStatus and comes back as an error.
core::Error S3Link::Delete(const core::Context& ctx) const {
  return Perform(ctx, e_.With("DELETE"), {204, 200}, {});
}

core::Result<S3Quotas> S3QuotasLink::Post(const core::Context& ctx,
                                          const std::string& quota_gigabytes) const {
  S3Quotas out{*this, {}};
  // The quota text is wrapped in S3QuotasPostArgs, so "100" is sent as {"quota_gigabytes":"100"},
  // a string rather than a number.
  if (core::Error err = Perform(
          ctx, e_.With("POST").RequestBodyOrderedJSON(Encode(S3QuotasPostArgs{quota_gigabytes})),
          {200}, {endpoint::ResponseBodyRecord(&out.data)}))
    return err;
  return out;
}

core::Error S3QuotasLink::Delete(const core::Context& ctx) const {
  return Perform(ctx, e_.With("DELETE"), {204, 200}, {});
}

core::Result<S3Usage> S3UsageLink::Get(const core::Context& ctx) const {
  S3Usage out{*this, {}};
  if (core::Error err =
          Perform(ctx, e_.With("GET"), {200}, {endpoint::ResponseBodyRecord(&out.data)}))
    return err;
  return out;
}

core::Error S3ServiceDomainLink::Put(const core::Context& ctx, bool enabled) const {
  return Perform(ctx, e_.With("PUT").RequestBodyOrderedJSON(Encode(S3ServiceDomainArgs{enabled})),
                 {200}, {});
}

core::Result<StoragePolicyList> StoragePolicyListLink::Get(const core::Context& ctx) const {
  listAnswer<StoragePolicyData> answer;
  if (core::Error err =
          Perform(ctx, e_.With("GET"), {200}, {endpoint::ResponseBodyRecord(&answer)}))
    return err;
  StoragePolicyList out{{}, *this};
  for (StoragePolicyData& d : answer.data) {
    // The link is built from d.id in its own statement before d is moved into the item, so the id
    // is read while d is still intact.
    StoragePolicyLink l = StoragePolicy(d.id);
    out.items.push_back({std::move(l), std::move(d)});
  }
  return out;
}

core::Result<StoragePolicy> StoragePolicyListLink::Post(const core::Context& ctx,
                                                        const StoragePolicyArgs& args) const {
  StoragePolicyData data;
  if (core::Error err = Perform(ctx, e_.With("POST").RequestBodyOrderedJSON(Encode(args)),
                                {200, 201}, {endpoint::ResponseBodyRecord(&data)}))
    return err;
  // As in Get, the new policy's link is built from the id in the answer before data is moved into
  // the result.
  StoragePolicyLink l = StoragePolicy(data.id);
  return webcp::StoragePolicy{std::move(l), std::move(data)};
}

}  // namespace webcp
