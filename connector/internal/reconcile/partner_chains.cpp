#include "connector/internal/reconcile/partner_chains.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/errorx/errorx.h"
#include "pkg/jobutil/parallel.h"
#include "pkg/strx/strx.h"

namespace reconcile {
namespace {

// A customer further than this below the registration's partner is taken for a loop in the tree.
constexpr int kPartnerChainMaxDepth = 32;

// The tenants read in one call, shared by its readers. A tenant that another reader is reading
// is waited for, not read twice; that wait is short, as the read ends when the context does.
class sharedTenantReader {
 public:
  explicit sharedTenantReader(const accountsrv::API& api) : api_(api) {}

  core::Result<accountsrv::TenantData> Get(const core::Context& ctx, const uuidx::UUID& id) {
    const std::string key = id.String();
    std::unique_lock lock(mu_);
    for (auto it = read_.find(key); it != read_.end(); it = read_.find(key)) {
      if (it->second) return *it->second;
      settled_.wait(lock);
    }
    if (core::Error err = ctx.Err()) return err;
    read_.emplace(key, std::nullopt);
    lock.unlock();
    // Settles the entry however the read ends (a fault included), so that no reader waits for
    // it for ever: kept when read, dropped when not, for the next reader to try again.
    std::optional<accountsrv::TenantData> data;
    struct settle {
      sharedTenantReader& self;
      const std::string& key;
      std::optional<accountsrv::TenantData>& data;
      ~settle() {
        std::lock_guard held(self.mu_);
        if (data) {
          self.read_[key] = std::move(data);
        } else {
          self.read_.erase(key);
        }
        self.settled_.notify_all();
      }
    };
    settle guard{*this, key, data};
    auto got = api_.Tenants().Tenant(key).Get(ctx, false);
    if (!got.ok()) return got.error();
    data = got->data;
    return std::move(got->data);
  }

 private:
  const accountsrv::API& api_;
  std::mutex mu_;
  std::condition_variable settled_;
  // Empty while a reader reads it.
  std::map<std::string, std::optional<accountsrv::TenantData>> read_;
};

core::Result<std::vector<std::string>> resolvePartnerChain(const core::Context& ctx,
                                                           const uuidx::UUID& customer,
                                                           const uuidx::UUID& owner,
                                                           sharedTenantReader& reader) {
  std::vector<std::string> chain;
  uuidx::UUID current = customer;
  for (int level = 0; level < kPartnerChainMaxDepth; ++level) {
    auto tenant = reader.Get(ctx, current);
    if (!tenant.ok())
      return errorx::WithMessagef(tenant.error(), "get tenant {}", current.String());
    const uuidx::UUID parent = tenant->parent_id;
    if (parent.IsNil()) return std::vector<std::string>{};
    if (parent == owner) return chain;
    auto up = reader.Get(ctx, parent);
    if (!up.ok()) return errorx::WithMessagef(up.error(), "get parent tenant {}", parent.String());
    if (up->kind == "partner") chain.push_back(parent.String());
    current = parent;
  }
  return core::New(
      fmt::format("ownership chain for {} exceeded max depth {} without reaching owner",
                  customer.String(), kPartnerChainMaxDepth));
}

PartnerChainRead readPartnerChain(const core::Context& ctx, const uuidx::UUID& customer,
                                  const uuidx::UUID& owner, sharedTenantReader& reader) {
  PartnerChainRead out;
  auto chain = resolvePartnerChain(ctx, customer, owner, reader);
  if (!chain.ok()) {
    out.chain_error = chain.error();
    return out;
  }
  out.chain = std::move(*chain);
  // Read with the chain already: the first level of every chain is the customer itself.
  auto record = reader.Get(ctx, customer);
  if (!record.ok()) {
    out.record_error = record.error();
    return out;
  }
  out.pricing_mode = record->pricing_mode;
  return out;
}

}  // namespace

core::Result<std::vector<PartnerChainRead>> ReadPartnerChains(
    const core::Context& ctx, const accountsrv::API& api, const std::string& owner,
    const std::vector<uuidx::UUID>& customers) {
  std::vector<PartnerChainRead> out(customers.size());
  auto owner_id = uuidx::UUID::Parse(owner);
  if (!owner_id) {
    const core::Error err = core::New(fmt::format("invalid owner uuid {}", strx::Quote(owner)));
    for (PartnerChainRead& read : out) read.chain_error = err;
    return out;
  }
  if (customers.empty()) return out;
  sharedTenantReader reader(api);
  // Each reader takes the next customer not taken yet; each entry is written by one reader
  // and read only after all have been joined.
  std::atomic<size_t> next{0};
  const jobutil::Job read = [&](const core::Context& ctx) {
    for (size_t i = next++; i < customers.size(); i = next++) {
      out[i] = readPartnerChain(ctx, customers[i], *owner_id, reader);
    }
    return core::Error();
  };
  std::vector<jobutil::Job> readers(std::min(kPartnerChainReaders, customers.size()), read);
  if (core::Error err = jobutil::Parallel(std::move(readers)).Run(ctx)) return err;
  return out;
}

}  // namespace reconcile
