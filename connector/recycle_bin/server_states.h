// What the recycle bin reads from a server's status and task state, and from the refusal of a
// request (by its status code, never by its text).
#pragma once

#include "connector/internal/openstack/sdi/compute_server.h"
#include "pkg/core/error.h"

namespace recycle_bin {

// Status SHELVED, SHUTOFF, STOPPED or SHELVED_OFFLOADED, ignoring case.
bool alreadyOff(const sdi::Server& s);
// Status ACTIVE, PAUSED or SUSPENDED, ignoring case.
bool statusAllowsStopping(const sdi::Server& s);
// Task state exactly "powering-off", "shelving" or "shelving_image_uploading".
bool goingOff(const sdi::Server& s);
// A task is in progress, or the status is one that the server passes through on its own
// (BUILD, REBOOT, HARD_REBOOT, RESIZE, REVERT_RESIZE, MIGRATING, REBUILD, PASSWORD; ignoring
// case): the server can be neither stopped nor shelved now, and it is not at rest, so it is
// waited for. A status that only a person ends (RESCUE, VERIFY_RESIZE) is at rest: waiting
// for it would hold the operation until its deadline.
bool isBusy(const sdi::Server& s);

// The refusal behind `err` (through every wrapper) is a 404 / a 409.
bool isNotFound(const core::Error& err);
bool isConflict(const core::Error& err);

}  // namespace recycle_bin
