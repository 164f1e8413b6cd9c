// The connector's error codes raised by the tenant resource operations, and the status tests
// of the OpenStack answers they decide on.
#pragma once

#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/core/error.h"

namespace kpx {

inline const zvcerr::ZarnVeltConnectorError kRoleNotFound("RoleNotFound");
inline const zvcerr::ZarnVeltConnectorError kNetworkNotFound("NetworkNotFound");
inline const zvcerr::ZarnVeltConnectorError kSuitableEndpointNotFound("SuitableEndpointNotFound");
inline const zvcerr::ZarnVeltConnectorError kStoragePolicyNotFound("StoragePolicyNotFound");

// Whether the refusal behind `err` (through every wrapper) has this status.
bool IsNotFound(const core::Error& err);
bool IsConflict(const core::Error& err);

// `err` with the code SuitableEndpointNotFound when its text says that the catalog has no
// endpoint for the service ("No suitable endpoint"); any other error unchanged.
core::Error withErrorCode(const core::Error& err);

}  // namespace kpx
