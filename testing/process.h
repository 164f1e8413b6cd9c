// A child process for tests: starts a binary (normally the daemon, TM_BINARY_PATH) with
// arguments and environment, captures its standard output and standard error, sends it
// signals and waits for its end with a time-out. Standard input is /dev/null.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/result.h"

namespace tmtest {

// How a process ended: normally with an exit code, or killed by a signal.
struct ExitStatus {
  int code = -1;   // exit code; -1 when killed by a signal
  int signal = 0;  // the signal that killed it; 0 when it exited
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessOptions {
  std::vector<std::string> args = {};           // arguments after argv[0]
  std::map<std::string, std::string> env = {};  // set in (or added to) the child's environment
  bool clear_env = false;                       // start from an empty environment instead of ours
  // Starts the child with standard input, output and error closed, as a careless parent may;
  // nothing is captured then.
  bool closed_std = false;
};

enum class Stream { kStdout, kStderr };

class Process {
 public:
  static core::Result<std::unique_ptr<Process>> Start(const std::string& path,
                                                      ProcessOptions options);

  struct Key {
   private:
    friend class Process;
    Key() = default;
  };
  explicit Process(Key) {}

  // Kills the process (SIGKILL) if it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig`; fails once the process has been reaped.
  core::Error Signal(int sig);

  // Waits until the process has ended and its output has been read to the end. Returns
  // nullopt when `timeout` passes first (the process keeps running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // Waits until the stream's captured text contains `needle`; false after `timeout` or when
  // the stream has ended without it.
  bool WaitForOutput(Stream stream, std::string_view needle, std::chrono::milliseconds timeout);

  // Stops taking the process's standard output and fills the pipe, so that the process's next
  // write to it finds no room, as with a reader that stopped draining. Nothing more is
  // captured from it; Wait no longer waits for its end.
  core::Error StallStdout();
  // Stops taking the process's standard output and closes the reading end, as with a reader
  // that went away: the process's next write to it fails. Wait no longer waits for its end.
  void CloseStdout();

  // What the process has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void ReadLoop();
  void StopReader();
  // Makes the reader leave standard output alone and waits until it does.
  void ReleaseStdout();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  bool out_released_ = false;  // the reader no longer touches out_fd_
  std::thread reader_;
};

// The outcome of a process run to its end.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs `path` to its end. Fails when it cannot start or when it is still running after
// `timeout` (it is killed then).
core::Result<RunResult> RunProcess(const std::string& path, ProcessOptions options,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tmtest
