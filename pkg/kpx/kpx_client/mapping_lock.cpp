#include "pkg/kpx/kpx_client/mapping_lock.h"

#include <map>
#include <utility>

namespace kpx_client {

MappingLockHeld LockIDPMapping(const std::string& domain_id, const std::string& idp_id) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> l;
  {
    std::lock_guard lock(mu);
    auto& slot = locks[{domain_id, idp_id}];
    if (!slot) slot = std::make_shared<std::mutex>();
    l = slot;
  }
  return MappingLockHeld(std::move(l));
}

}  // namespace kpx_client
