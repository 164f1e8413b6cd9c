/*
 * Freezes a server's main process with SIGSTOP and resumes it with SIGCONT when the returned
 * object is destroyed.
 */
#include "testing/pg/paused_postmaster.h"

#include <signal.h>

#include <fstream>

namespace tmtest {

core::Result<std::unique_ptr<PausedPostmaster>> PausedPostmaster::Pause(
    const std::string& data_dir) {
  // The file's first line is the main process's id.
  std::ifstream in(data_dir + "/postmaster.pid");
  long pid = 0;
  // A missing or unreadable id, or one of 1 or less, fails before any signal is sent, so kill
  // never reaches init or a process group.
  if (!(in >> pid) || pid <= 1) return core::New("no postmaster.pid in " + data_dir);
  if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) {
    return core::New("could not stop the postmaster " + std::to_string(pid));
  }
  return std::unique_ptr<PausedPostmaster>(new PausedPostmaster(static_cast<pid_t>(pid)));
}

PausedPostmaster::~PausedPostmaster() { ::kill(pid_, SIGCONT); }

}  // namespace tmtest
