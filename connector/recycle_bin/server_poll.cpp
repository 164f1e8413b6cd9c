/*
 * Provides the loop behind the recycle bin's waits. pollServer sleeps on the facade's clock before
 * each read and passes every read, success or failure, to a check that decides whether to stop and
 * with which error. readServer turns a 404 into an empty result, so callers can tell a vanished
 * server from a failed read. waitUntilSettled builds on pollServer and keeps the last server it
 * saw, so that a deadline error can name that server's status and task state.
 */
#include "connector/recycle_bin/server_poll.h"

#include "connector/recycle_bin/server_states.h"
#include "pkg/errorx/errorx.h"

namespace recycle_bin {

core::Error pollServer(const core::Context& ctx, const sdi::ComputeServiceServers& servers,
                       const std::string& id, const PollCheck& check) {
  clocking::Clock* clock = servers.holder().clock();
  for (;;) {
    // The sleep comes before the read, so the first read happens one interval after the call. When
    // the context has ended, Sleep returns its error, and that is the only other way out of the
    // loop besides the check saying done.
    if (core::Error err = clock->Sleep(ctx, kPollInterval)) return err;
    auto [done, err] = check(servers.Get(ctx, id));
    if (done) return err;
  }
}

core::Result<std::optional<sdi::Server>> readServer(const core::Context& ctx,
                                                    const sdi::ComputeServiceServers& servers,
                                                    const std::string& id) {
  auto got = servers.Get(ctx, id);
  if (got.ok()) return std::optional<sdi::Server>(std::move(*got));
  if (isNotFound(got.error())) return std::optional<sdi::Server>();
  return got.error();
}

core::Result<std::optional<sdi::Server>> waitUntilSettled(const core::Context& ctx,
                                                          const sdi::ComputeServiceServers& servers,
                                                          const sdi::Server& vm) {
  sdi::Server last = vm;
  bool gone = false;
  core::Error err = pollServer(ctx, servers, vm.id, [&](const core::Result<sdi::Server>& got) {
    if (!got.ok()) {
      // A 404 ends the wait without an error and marks the server gone. Any other failed read ends
      // the wait with that read's error.
      gone = isNotFound(got.error());
      return std::make_pair(true, gone ? core::Error() : got.error());
    }
    // Kept so that the deadline message names the state last seen, for example status ACTIVE with
    // task state powering-off.
    last = *got;
    return std::make_pair(!isBusy(last), core::Error());
  });
  if (err) {
    // When the context has ended, the failure is reported as the server still being busy, showing
    // what it last looked like. An empty task state is printed as none.
    if (ctx.Err()) {
      return errorx::WithMessagef(err, "server {} ({}) is still busy (status {}, task state {})",
                                  vm.id, last.name, last.status,
                                  last.task_state.empty() ? "none" : last.task_state);
    }
    return errorx::WithMessagef(err, "get server {}", vm.id);
  }
  if (gone) return std::optional<sdi::Server>();
  return std::optional<sdi::Server>(std::move(last));
}

}  // namespace recycle_bin
