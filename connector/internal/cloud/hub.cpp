/*
 * HubImpl keeps the datacenter URL, a client builder, the metrics wrappers, a scoping getter and a
 * scope. It builds each service client lazily under its own std::once_flag and stores it in the
 * member next to that flag. Every client comes from WithAuth, which adds a getter of the hub's
 * scope and the tenant patch to a copy of the builder. Scoped makes a new hub from the same parts
 * with another scope, so the new hub rebuilds its clients and caches nothing shared with this one.
 */
#include "connector/internal/cloud/hub.h"

#include <mutex>
#include <stdexcept>

#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/urlx/path.h"

namespace cloud {
namespace {

class HubImpl final : public Hub {
 public:
  HubImpl(urlx::URL dc, httpcx::ClientBuilder hcb, Metrics metrics, token::ScopingGetter auth,
          token::Scope scope, TaskManagerFactory task_manager)
      : dc_(std::move(dc)),
        hcb_(std::move(hcb)),
        metrics_(std::move(metrics)),
        auth_(std::move(auth)),
        scope_(std::move(scope)),
        tm_factory_(std::move(task_manager)) {}

  accountsrv::API AccountServer() override {
    // If the build throws, call_once leaves the flag unset, as_ stays empty, and the next call
    // tries again.
    std::call_once(as_once_, [this] {
      httpc::Client http = WithAuth().WithMetrics(metrics_.account_server).Build();
      as_.emplace(accountsrv::NewAPI(std::move(http), accountsrv::PlatformURL(dc_)));
    });
    return *as_;
  }

  token::ScopingGetter Auth() const override { return auth_; }

  std::shared_ptr<const credstore::Client> CredStore() override {
    std::call_once(cs_once_, [this] {
      urlx::URL base = dc_;
      // With a path of "" or "/" this gives /api/credentials_store. With "/dc" or "/dc/" it gives
      // /dc/api/credentials_store, as the tests expect.
      base.path = urlx::JoinPath({dc_.path.empty() ? "/" : dc_.path, "api/credentials_store"});
      // The datacenter URL's query and fragment are cleared so they do not follow the store's
      // request paths.
      base.raw_query.clear();
      base.force_query = false;
      base.fragment.clear();
      cs_ = credstore::NewClient(base, WithAuth().Build());
    });
    return cs_;
  }

  std::shared_ptr<Hub> Scoped(const token::Scope& scope) const override {
    // The new hub shares the builder, the metrics, the getter and the factory but has fresh
    // once_flags, so each of its clients is built anew for `scope`.
    return NewHub(dc_, hcb_, metrics_, auth_, scope, tm_factory_);
  }

  const std::any& TaskManager() override {
    // The check comes before call_once, so every call without a factory throws, not only the
    // first.
    if (!tm_factory_) throw std::logic_error("cloud hub: no task-manager factory");
    std::call_once(tm_once_, [this] {
      tm_ = tm_factory_(dc_, WithAuth().WithMetrics(metrics_.task_manager).Build());
    });
    return tm_;
  }

 private:
  // A copy of the builder whose clients send tokens of the hub's scope from a getter of their
  // own, and the tenant headers of the request's context.
  httpcx::ClientBuilder WithAuth() const {
    return hcb_.WithAuthMiddleware(mwauth::New(auth_(scope_))).WithRequestSpecificTenantID();
  }

  const urlx::URL dc_;
  const httpcx::ClientBuilder hcb_;
  const Metrics metrics_;
  const token::ScopingGetter auth_;
  const token::Scope scope_;
  const TaskManagerFactory tm_factory_;
  // Each flag guards the member declared after it. That member is read only after its flag's
  // call_once has returned, so a caller never sees it half-built.
  std::once_flag as_once_;
  std::optional<accountsrv::API> as_;
  std::once_flag tm_once_;
  std::any tm_;
  std::once_flag cs_once_;
  std::shared_ptr<const credstore::Client> cs_;
};

}  // namespace

std::shared_ptr<Hub> NewHub(urlx::URL dc, httpcx::ClientBuilder hcb, Metrics metrics,
                            token::ScopingGetter auth, token::Scope scope,
                            TaskManagerFactory task_manager) {
  return std::make_shared<HubImpl>(std::move(dc), std::move(hcb), std::move(metrics),
                                   std::move(auth), std::move(scope), std::move(task_manager));
}

}  // namespace cloud
