// The partner chains of one registration's customers, read from the account server's tenant
// tree a few reads at a time: the server answers from afar, so reading one tenant after
// another would make the pass as long as all its round trips together.
//
// Every tenant of the tree is read once per call, however many customers stand below it and
// whichever reader needs it first; a read that fails is not kept, so the next customer that
// needs the tenant reads it again, as one reader after another would. No read starts once the
// context has ended: the customers not read yet get its error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pkg/clients/accountsrv/api.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace reconcile {

// The account-server reads of one registration that are in flight at once. Enough that a
// tree of hundreds of customers costs a few seconds, not their sum, of a distant server's
// answer time; few enough that a pass neither crowds the server (each read may also fetch a
// token) nor takes many of the process's threads.
inline constexpr size_t kPartnerChainReaders = 8;

// What the account server told of one customer.
struct PartnerChainRead {
  // The partners between the customer and the owner, nearest to the customer first; the owner
  // is never in it, and a tree that ends without meeting the owner gives none.
  core::Error chain_error;
  std::vector<std::string> chain;
  // The customer's own record, read with its chain: its pricing mode.
  core::Error record_error;
  std::string pricing_mode;
};

// One entry per customer, in their order. The error: a reader could not be started (it is
// syncx::kThreadUnavailable underneath); no entry is given then.
core::Result<std::vector<PartnerChainRead>> ReadPartnerChains(
    const core::Context& ctx, const accountsrv::API& api, const std::string& owner,
    const std::vector<uuidx::UUID>& customers);

}  // namespace reconcile
