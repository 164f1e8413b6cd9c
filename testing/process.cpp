/*
 * Starts a child with posix_spawn and routes its standard output and error through two
 * close-on-exec pipes to one reader thread; the child is reaped by polling waitpid. The reader
 * appends to out_ and err_ under mu_ and notifies changed_, which Wait, WaitForOutput and
 * ReleaseStdout wait on. A third pipe wakes the reader: a 0 byte ends it, and a 1 byte makes it
 * drop standard output once out_released_ is set. The destructor kills and reaps the child and
 * joins the reader before it closes any descriptor.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace tmtest {
namespace {

// Appends the system's message for an errno-style code, e.g. ENOENT from posix_spawn gives "failed
// to start /x: No such file or directory".
core::Error SystemError(std::string_view what, int code) {
  return core::New(std::string(what) + ": " + std::generic_category().message(code));
}

// Leaves fd at -1, so a second call on the same field does nothing; the destructor relies on this
// after CloseStdout.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Merges the inherited environment (unless clear_env) with options.env in a sorted map, so an
// option replaces an inherited entry of the same name and each name appears once, e.g. inherited
// A=1 plus option A=2 gives only A=2.
std::vector<std::string> BuildEnv(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Owns the attributes and file actions of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// Consumes options: its args are moved into the child's argv.
core::Result<std::unique_ptr<Process>> Process::Start(const std::string& path,
                                                      ProcessOptions options) {
  auto p = std::make_unique<Process>(Key{});
  int out_pipe[2], err_pipe[2], wake_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 places on descriptors
  // 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return SystemError("failed to create pipe", errno);
  // Read ends go into p at once, so p's destructor closes them if a later step fails; write ends
  // are closed by hand.
  p->out_fd_ = out_pipe[0];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[1]);
    return SystemError("failed to create pipe", e);
  }
  p->err_fd_ = err_pipe[0];
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    return SystemError("failed to create pipe", e);
  }
  p->wake_read_ = wake_pipe[0];
  p->wake_write_ = wake_pipe[1];

  int rc;
  {
    SpawnSetup setup;
    if (options.closed_std) {
      for (int fd : {0, 1, 2}) posix_spawn_file_actions_addclose(&setup.actions, fd);
    } else {
      // A child reading standard input sees end of file at once.
      posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
    }
    // The child starts with default signal handling and nothing blocked, whatever this test
    // process has set up.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    // Without these flags the mask and default set above are ignored.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args;
    args.push_back(path);
    for (auto& a : options.args) args.push_back(std::move(a));
    std::vector<char*> argv;
    // argv and envp point into args and env, which must stay alive until posix_spawn returns; all
    // of them live in this block.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = BuildEnv(options);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // posix_spawn returns an error number rather than setting errno, so rc goes straight to
    // SystemError.
    rc = ::posix_spawn(&p->pid_, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                       envp.data());
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Closing the parent's write ends just above is what lets each pipe reach end of file once the
  // child and every process holding its ends have exited.
  if (rc != 0) {
    // Keeps the destructor from killing or waiting on a pid that posix_spawn may have written.
    p->pid_ = -1;
    return SystemError("failed to start " + path, rc);
  }
  // The raw pointer stays valid because the destructor joins this thread before the object goes
  // away.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

Process::~Process() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it is not
  // killed again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int ws;
    // The blocking wait, retried only on EINTR, reaps the child before its pipes are closed.
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  // Joining first keeps the reader from polling descriptors that are being closed or reused.
  StopReader();
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(wake_read_);
  CloseFd(wake_write_);
}

// The wake pipe carries one byte per request: 0 ends the reader, 1 makes it look at its
// settings again.
void Process::StopReader() {
  // Not joinable when Start failed before the thread began.
  if (!reader_.joinable()) return;
  if (wake_write_ >= 0) {
    const char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &c, 1);
  }
  reader_.join();
}

// A second call returns at once; if standard output already ended, out_closed_ is already true and
// the wait ends immediately.
void Process::ReleaseStdout() {
  std::unique_lock<std::mutex> lock(mu_);
  if (out_released_) return;
  out_released_ = true;
  if (!reader_.joinable()) return;
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_write_, &c, 1);
  changed_.wait(lock, [&] { return out_closed_; });
}

// On Linux, opening /proc/self/fd/N of a pipe's read end for writing gives a new write end of the
// same pipe.
core::Error Process::StallStdout() {
  ReleaseStdout();
  // A second, non-blocking opening of the pipe's writing end, to fill it.
  const std::string path = "/proc/self/fd/" + std::to_string(out_fd_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SystemError("failed to open " + path, errno);
  const std::string block(4096, '.');
  // 4096-byte non-blocking writes fail once less than that is free; single bytes then fill the
  // rest, so even a one-byte write by the child finds no room.
  for (size_t chunk : {block.size(), size_t{1}}) {
    while (::write(fd, block.data(), chunk) > 0) {
    }
  }
  const int e = errno;
  ::close(fd);
  // Only EAGAIN shows that the pipe filled up.
  if (e != EAGAIN) return SystemError("failed to fill standard output", e);
  return {};
}

void Process::CloseStdout() {
  ReleaseStdout();
  // The reader has stopped polling out_fd_ by now; with no read end left, the child's next write
  // fails with EPIPE or SIGPIPE.
  CloseFd(out_fd_);
}

// Polls the open read ends and the wake pipe until both streams end or a 0 byte arrives; poll
// ignores an entry whose fd is -1, which is how an ended stream drops out.
void Process::ReadLoop() {
  char buf[8192];
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_open ? out_fd_ : -1, POLLIN, 0},
                     {err_open ? err_fd_ : -1, POLLIN, 0},
                     {wake_read_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A round that handles a wake byte reads no data; pending data is seen on the next poll.
    if (fds[2].revents != 0) {
      char c = 0;
      // A failed read or end of file on the wake pipe also ends the loop.
      if (::read(wake_read_, &c, 1) != 1 || c == 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      if (out_released_ && out_open) {
        out_open = false;
        out_closed_ = true;
        changed_.notify_all();
      }
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // POLLHUP without data also sets revents; read then returns 0 and the stream is marked
      // ended.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // On EINTR the stream is skipped for this round, and the next poll reports it again; any
      // other failure marks it ended.
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        (i == 0 ? out_closed_ : err_closed_) = true;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
  // Marks both streams ended however the loop exited, so waiters need not sleep until their
  // time-out.
  std::lock_guard<std::mutex> lock(mu_);
  out_closed_ = err_closed_ = true;
  changed_.notify_all();
}

core::Error Process::Signal(int sig) {
  // pid_ is -1 after a failed start; status_ is set once the child is reaped.
  if (pid_ <= 0 || status_) return core::New("process has already ended");
  if (::kill(pid_, sig) != 0) return SystemError("failed to send signal", errno);
  return {};
}

// Polls waitpid with sleeps of 1, 2, 4, 8, 16 and then 20 ms, then waits for both streams to end;
// both phases share one deadline, so a 100 ms timeout with 90 ms spent reaping leaves 10 ms for
// the streams.
std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (!status_) {
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      if (WIFEXITED(ws)) {
        s.code = WEXITSTATUS(ws);
      } else if (WIFSIGNALED(ws)) {
        s.signal = WTERMSIG(ws);
      }
      status_ = s;
      break;
    }
    // Any error other than EINTR, such as ECHILD, gives up without a status.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // The pipes reach their end once every writer (the process and anything it started) is gone.
  std::unique_lock<std::mutex> lock(mu_);
  // status_ is kept when this times out, so a later Wait skips reaping and only waits for the
  // streams.
  if (!changed_.wait_until(lock, deadline, [&] { return out_closed_ && err_closed_; })) {
    return std::nullopt;
  }
  return status_;
}

bool Process::WaitForOutput(Stream stream, std::string_view needle,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  const std::string& text = stream == Stream::kStdout ? out_ : err_;
  const bool& closed = stream == Stream::kStdout ? out_closed_ : err_closed_;
  // The predicate is checked before the first sleep and again after each append; the final find
  // tells a match apart from an ended stream or a time-out.
  return changed_.wait_for(lock, timeout, [&] {
    return text.find(needle) != std::string::npos || closed;
  }) && text.find(needle) != std::string::npos;
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

core::Result<RunResult> RunProcess(const std::string& path, ProcessOptions options,
                                   std::chrono::milliseconds timeout) {
  auto started = Process::Start(path, std::move(options));
  if (!started.ok()) return started.error();
  Process& p = **started;
  const std::optional<ExitStatus> status = p.Wait(timeout);
  // The process still runs here; returning destroys it, and the destructor kills and reaps it.
  if (!status) {
    // Standard output and standard error are joined with no separator.
    return core::New(path + " did not end within " + std::to_string(timeout.count()) +
                     " ms; output so far: " + p.Stdout() + p.Stderr());
  }
  return RunResult{*status, p.Stdout(), p.Stderr()};
}

}  // namespace tmtest
