/*
 * Serves one GET route for tenant records kept in a mutex-guarded map. The handler holds the State
 * by shared_ptr, so it keeps working after the AccountServer object is gone. Each request passes
 * the gate before the lock is taken.
 */
#include "testing/cloudfake/account_server.h"

#include <map>
#include <mutex>

#include "pkg/urlx/query.h"

namespace cloudfake {

struct AccountServer::State {
  struct Stored {
    std::string json;
    bool deleted = false;
  };
  ServiceGate gate{true};
  std::mutex mu;
  std::map<std::string, Stored> tenants;

  server::Response Tenant(const server::Request& req) {
    if (auto refused = gate.Pass(req)) return *refused;
    // Only the exact value "true" shows a deleted tenant; otherwise it gets the same 404 as an
    // unknown id.
    const bool allow_deleted = urlx::ParseQueryKeepValid(req.query).Get("allow_deleted") == "true";
    std::lock_guard lock(mu);
    auto it = tenants.find(req.Param("id"));
    if (it == tenants.end() || (it->second.deleted && !allow_deleted)) {
      return ServiceGate::JSON(404,
                               R"({"error":{"code":"NotFound","message":"tenant not found"}})");
    }
    return ServiceGate::JSON(200, it->second.json);
  }
};

AccountServer::AccountServer(httpfake::Server& server, std::string base_path)
    : state_(std::make_shared<State>()) {
  server.Handle("GET", base_path + "api/2/tenants/{id}",
                [st = state_](server::Request& req) { return st->Tenant(req); });
}

void AccountServer::PutTenant(const std::string& id, std::string json, bool deleted) {
  std::lock_guard lock(state_->mu);
  state_->tenants[id] = {std::move(json), deleted};
}

ServiceGate& AccountServer::Gate() const { return state_->gate; }

}  // namespace cloudfake
