// MappingLock: one writer at a time of an identity provider's mapping rules in this process.
// The panel only takes the whole rule list (read, change, write back), so two writers of one
// provider that overlap would each drop the other's change. Every writer of the rules, the
// tenant operations, the repair passes and the identity-provider manager alike, holds it from
// the read to the write.
//
//   auto held = kpx_client::LockIDPMapping(domain_id, idp_id);
//   ... read the provider, change its rules, write them back ...
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace kpx_client {

// Held until it goes out of scope.
class MappingLockHeld {
 public:
  explicit MappingLockHeld(std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)), held_(*mu_) {}

 private:
  std::shared_ptr<std::mutex> mu_;  // declared first: outlives the hold
  std::unique_lock<std::mutex> held_;
};

// Waits for and holds the lock of the provider `idp_id` of domain `domain_id` (ids, not
// names, so that every writer names a provider alike).
MappingLockHeld LockIDPMapping(const std::string& domain_id, const std::string& idp_id);

}  // namespace kpx_client
