// Entry point: the build identity is fixed here at build time.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "connector/cmd/tethermill/build_identity.h"  // generated on every build
#include "connector/cmd/tethermill/cli/cli.h"
#include "connector/cmd/tethermill/cli/error_line.h"
#include "connector/cmd/tethermill/cli/exit_status.h"
#include "connector/internal/exe/arenas.h"
#include "connector/internal/exe/info.h"
#include "connector/internal/jobs/scheduler.h"
#include "pkg/trap/trap.h"

// GnuTLS is loaded only as a dependency of libcurl's and libpq's LDAP and RTMP support, which
// the daemon never uses (its transfers are limited to http and https, served by OpenSSL). By
// default the library initialises itself in a load-time constructor, which costs about
// 0.8 MiB resident; this hook, which GnuTLS looks up before that constructor runs, skips it.
// Those libraries call gnutls_global_init themselves before they use GnuTLS, so nothing that
// runs is left uninitialised. The linker exports the symbol (see cmake/layers.cmake).
extern "C" int _gnutls_global_init_skip(void) { return 1; }

namespace {

// A standard descriptor that the parent left closed would be taken by the next file the
// process opens (the signal trap's descriptor as standard input, an event descriptor as
// standard output that log records are then written into, the database connection as standard
// error). Each closed one is opened on /dev/null first, before static constructors of this
// program open anything.
__attribute__((constructor(101))) void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free descriptor, which is `fd`, as the lower ones are open.
    const int got = ::open("/dev/null", O_RDWR);
    if (got != fd) {
      if (got >= 0) ::close(got);
      std::_Exit(1);  // nowhere to report it: standard error is among the closed ones
    }
  }
}

// A fault that nothing caught: print what it was and the stack, then abort with a core dump.
[[noreturn]] void OnTerminate() {
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal: uncaught exception: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "fatal: uncaught exception of unknown type\n");
    }
  } else {
    std::fprintf(stderr, "fatal: terminate called\n");
  }
  void* frames[128];
  const int n = backtrace(frames, 128);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  exe::LimitAllocatorArenas();
  // Before any thread starts, so that every thread inherits the mask and only the signal trap
  // receives these signals.
  trap::BlockSignals({SIGINT, SIGTERM, SIGHUP, SIGUSR1});
  // A reader of standard output (or a peer of any socket) that went away must not end the
  // process: the write reports EPIPE instead, and the logging drops what it cannot write.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(OnTerminate);

  const exe::Info info{
      .name = "tethermill",
      .version = TM_VERSION,
      .build_number = TM_BUILD_NUMBER,
      .build_date = TM_BUILD_DATE,
      .commit_hash = TM_COMMIT_HASH,
      .branch_name = TM_BRANCH_NAME,
  };

  core::Error err = cli::Run(info, argc, argv);
  // Read once the run has ended: its stop is over.
  const std::vector<std::string> left = jobs::LeftRunning();
  err = cli::WithJobsLeftRunning(std::move(err), left);
  if (!err) return 0;
  const std::string line = cli::ErrorLine(err) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (!left.empty()) {
    // A job the stop left running may still use what the destructors of static objects and
    // the exit handlers of libraries would release: the process ends without them. The
    // logger was flushed when the run ended.
    std::fflush(nullptr);
    std::_Exit(cli::ExitCode(err));
  }
  return cli::ExitCode(err);
}
