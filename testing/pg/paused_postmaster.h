// A PostgreSQL server whose main process (the postmaster) is stopped with SIGSTOP for the
// object's life: the sessions already open go on, while new connections and cancel requests
// are taken by the kernel and never answered, as with a server frozen or swapped out. Only for a
// server of the test's own (PgServer): the shared test server serves every test running.
//
//   auto paused = tmtest::PausedPostmaster::Pause(server->DataDir());
//   ASSERT_OK(paused);
//   ...  // SIGCONT when `*paused` goes, whatever the test did
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "pkg/core/result.h"

namespace tmtest {

class PausedPostmaster {
 public:
  // Stops the main process named by `data_dir`/postmaster.pid.
  static core::Result<std::unique_ptr<PausedPostmaster>> Pause(const std::string& data_dir);
  // Lets it run again.
  ~PausedPostmaster();
  PausedPostmaster(const PausedPostmaster&) = delete;
  PausedPostmaster& operator=(const PausedPostmaster&) = delete;

 private:
  explicit PausedPostmaster(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace tmtest
