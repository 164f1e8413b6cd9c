/*
 * Serves stored credentials by id over GET: each request passes a token-checking ServiceGate
 * first, then the id is looked up under the mutex in the id-to-secret map and answered with a
 * fixed record. The route's handler holds its own shared pointer to State, so the map stays alive
 * while the server keeps the route.
 */
#include "testing/cloudfake/credential_store.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/encryption/base64.h"
#include "pkg/urlx/query.h"

namespace cloudfake {

struct CredentialStore::State {
  ServiceGate gate{true};
  std::mutex mu;
  std::map<std::string, std::string> secrets;

  server::Response Credential(const server::Request& req) {
    // The gate runs before the lookup, so a queued reply or a refused token answers even ids that
    // are stored.
    if (auto refused = gate.Pass(req)) return *refused;
    const bool include_secret =
        urlx::ParseQueryKeepValid(req.query).Get("include_secret") == "true";
    const std::string id = req.Param("id");
    std::lock_guard lock(mu);
    auto it = secrets.find(id);
    if (it == secrets.end()) {
      return ServiceGate::JSON(404, R"({"error":{"code":"NotFound","message":"not found"}})");
    }
    nlohmann::json rec = {
        {"id", "internal-" + id},
        {"description", "registration token"},
        {"scope", {{"type", "tenant"}, {"value", "t-1"}, {"subType", "registration"}}},
        {"tenant", "t-1"},
        {"identity", "agent"},
        {"ttl", 3600},
        {"created_at", kCreatedAt},
        {"updated_at", kUpdatedAt},
    };
    // The stored bytes are encoded only here, at answer time; PutCredential keeps them raw.
    if (include_secret) rec["secret"] = encryption::EncodeBase64(it->second);
    return ServiceGate::JSON(200, rec.dump());
  }
};

CredentialStore::CredentialStore(httpfake::Server& server, std::string base_path)
    : state_(std::make_shared<State>()) {
  server.Handle("GET", base_path + "v3/credentials/{id}",
                [st = state_](server::Request& req) { return st->Credential(req); });
}

void CredentialStore::PutCredential(const std::string& id, std::string secret) {
  std::lock_guard lock(state_->mu);
  state_->secrets[id] = std::move(secret);
}

ServiceGate& CredentialStore::Gate() const { return state_->gate; }

}  // namespace cloudfake
