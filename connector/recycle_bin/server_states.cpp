/*
 * Classifies a server in two ways: its status is compared, ignoring case, against fixed lists, and
 * its task state is compared exactly. A failed request is classified by the HTTP status found
 * beneath its wrappers.
 */
#include "connector/recycle_bin/server_states.h"

#include <initializer_list>
#include <string_view>

#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/strx/strx.h"

namespace recycle_bin {

namespace {

// True when the status equals any listed name, ignoring case. An empty list gives false.
bool statusAmong(const sdi::Server& s, std::initializer_list<std::string_view> statuses) {
  for (std::string_view want : statuses) {
    if (strx::EqualFold(s.status, want)) return true;
  }
  return false;
}

}  // namespace

bool alreadyOff(const sdi::Server& s) {
  return statusAmong(s, {"SHELVED", "SHUTOFF", "STOPPED", "SHELVED_OFFLOADED"});
}

bool statusAllowsStopping(const sdi::Server& s) {
  return statusAmong(s, {"ACTIVE", "PAUSED", "SUSPENDED"});
}

bool goingOff(const sdi::Server& s) {
  return s.task_state == "powering-off" || s.task_state == "shelving" ||
         s.task_state == "shelving_image_uploading";
}

bool isBusy(const sdi::Server& s) {
  // Any non-empty task state counts as busy whatever the status, so an ACTIVE server that is
  // powering off is busy.
  return !s.task_state.empty() ||
         statusAmong(s, {"BUILD", "REBOOT", "HARD_REBOOT", "RESIZE", "REVERT_RESIZE", "MIGRATING",
                         "REBUILD", "PASSWORD"});
}

// A null error is neither a 404 nor a 409. The code is read from the cause that sdi::Cause
// returns, never from the message.
bool isNotFound(const core::Error& err) { return err && httperr::StatusOf(sdi::Cause(err)) == 404; }

bool isConflict(const core::Error& err) { return err && httperr::StatusOf(sdi::Cause(err)) == 409; }

}  // namespace recycle_bin
