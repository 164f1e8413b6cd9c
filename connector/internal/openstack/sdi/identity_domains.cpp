/*
 * Domain operations. Each builds one Call and hands it to a shared runner under its operation
 * name, which is also the name the metrics count it under. Create, get and list return Domain
 * records that carry this facade, so a returned domain reaches the same service; delete returns
 * only the error.
 */
#include "connector/internal/openstack/sdi/identity_domains.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/identity_ops.h"

namespace sdi {

core::Result<Domain> IdentityServiceDomains::Create(const core::Context& ctx,
                                                    const keystone::DomainCreateOpts& opts) const {
  // ToBody does the local checks, including the empty name, so a bad request returns here before
  // the runner starts and nothing is sent.
  auto body = opts.ToBody();
  if (!body.ok()) return body.error();
  return RunRecordOperation<Domain>(*this, ctx, "domains.create",
                                    Call::WithBody("POST", {"domains"}, *body, {201}), "domain");
}

core::Error IdentityServiceDomains::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "domains.delete", Call::Delete({"domains", id}));
}

core::Result<std::vector<Domain>> IdentityServiceDomains::List(
    const core::Context& ctx, const keystone::DomainListOpts& opts) const {
  return RunRecordListOperation<Domain>(*this, ctx, "domains.list",
                                        ListCall({"domains"}, opts.ToQuery()), "domains");
}

core::Result<Domain> IdentityServiceDomains::Get(const core::Context& ctx,
                                                 const std::string& id) const {
  return RunRecordOperation<Domain>(*this, ctx, "domains.get", Call::Get({"domains", id}),
                                    "domain");
}

}  // namespace sdi
