/*
 * Runs a piece of cluster work with an OpenStack hub scoped to one domain, and closes that scoped
 * login once the work returns.
 */
#include "connector/internal/reconcile/domain_scope.h"

#include "pkg/errorx/errorx.h"

namespace reconcile {

core::Error WithDomainScope(const core::Context& ctx, const Deps& deps,
                            const std::string& domain_id, const DomainWork& work) {
  sdi::Scope scope;
  scope.domain_id = domain_id;
  auto scoped = deps.zv_hub->Openstack()->Scoped(ctx, scope);
  if (!scoped.ok()) {
    return errorx::WithMessagef(scoped.error(), "failed to scope the cluster client to domain {}",
                                domain_id);
  }
  // Closes the login however this scope ends, including when work throws. An empty close function
  // is skipped.
  struct Closer {
    sdi::CloseFunc close;
    ~Closer() {
      if (close) close();
    }
  } closer{scoped->close};
  return work(ctx, scoped->hub);
}

}  // namespace reconcile
