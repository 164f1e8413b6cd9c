/*
 * Turns blocked signals into synchronous calls. Set gathers handlers per signal from the bindings,
 * subscribes a queue through the platform and runs the dispatch loop. The loop counts each signal
 * and calls its handlers until the queue reports the context's end. The OS queue polls a signalfd
 * together with an eventfd that a context-end callback writes to, so a blocked poll wakes when the
 * context ends.
 */
#include "pkg/trap/trap.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <map>

#include "pkg/logcore/context.h"

namespace trap {

const core::Error kShutdownRequested = core::New("shutdown requested");

BoundHandleFunc Bind(int signal, HandleFunc handler) {
  return [signal, handler = std::move(handler)] {
    return std::make_pair(std::vector<int>{signal}, handler);
  };
}

void Trap::Set(const core::Context& ctx, const std::vector<BoundHandleFunc>& bindings) const {
  std::map<int, std::vector<HandleFunc>> handlers;
  std::vector<int> signals;
  for (const auto& b : bindings) {
    // Each binding is called once; all of its signals map to its one handler.
    auto [sigs, h] = b();
    for (int s : sigs) {
      // Each signal is listed once, in first-seen order, while a signal bound twice gets both
      // handlers in binding order.
      if (handlers.find(s) == handlers.end()) signals.push_back(s);
      handlers[s].push_back(h);
    }
  }
  std::unique_ptr<SignalQueue> queue = platform_->Subscribe(signals);
  // The handlers map is captured by reference; SetInternal returns before it leaves scope, so it
  // is used only while it lives.
  SetInternal(ctx, *queue, [&handlers](int count, int sig) {
    auto it = handlers.find(sig);
    if (it == handlers.end()) return;
    for (const auto& h : it->second) h(count, sig);
  });
  queue.reset();  // ends the subscription
}

void SetInternal(const core::Context& ctx, SignalQueue& queue,
                 const std::function<void(int count, int signal)>& dispatch) {
  logcore::Logger log = logcore::FromContext(ctx).Named("trap");
  log.Debug("set");
  std::map<int, int> counts;
  while (auto sig = queue.Next(ctx)) {
    // Post-increment gives the handler 0 for a signal's first delivery, 1 for the second, and so
    // on.
    int n = counts[*sig]++;
    log.Debug("caught signal",
              {logcore::Str("signal", SignalName(*sig)), logcore::Int("counter", n)});
    dispatch(n, *sig);
  }
  log.Debug("removed");
}

namespace {

class FdQueue final : public SignalQueue {
 public:
  FdQueue(int sigfd, int wakefd) : sigfd_(sigfd), wakefd_(wakefd) {}
  ~FdQueue() override {
    if (sigfd_ >= 0) close(sigfd_);
    if (wakefd_ >= 0) close(wakefd_);
  }

  std::optional<int> Next(const core::Context& ctx) override {
    // A queue made without descriptors has nothing to read, so it only blocks until the context
    // ends.
    if (sigfd_ < 0) {
      ctx.Done().Wait();
      return std::nullopt;
    }
    // Wake the poll when the context ends.
    int wakefd = wakefd_;
    // Registered for the span of this call. Writing 1 to the eventfd makes it readable, which
    // wakes the poll.
    auto reg = ctx.Done().OnFire([wakefd] {
      uint64_t one = 1;
      (void)!write(wakefd, &one, sizeof one);
    });
    for (;;) {
      // Checked on every pass, including after a wake read, so a context that ended before or
      // during the poll ends the loop.
      if (ctx.Done().Fired()) return std::nullopt;
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
      // No timeout: only a signal, the wake write or an error returns.
      int rc = poll(fds, 2, -1);
      if (rc < 0) {
        // A poll interrupted by a signal is retried; any other error falls back to waiting for the
        // context.
        if (errno == EINTR) continue;
        ctx.Done().Wait();
        return std::nullopt;
      }
      // The wake counter is drained so the eventfd stops reporting readable; the loop then
      // rechecks the context.
      if (fds[1].revents != 0) {
        uint64_t v;
        (void)!read(wakefd_, &v, sizeof v);
        continue;
      }
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        ssize_t n = read(sigfd_, &info, sizeof info);
        // A short or failed read is dropped and the loop polls again.
        if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      }
    }
  }

 private:
  int sigfd_;
  int wakefd_;
};

class OS final : public Platform {
 public:
  std::unique_ptr<SignalQueue> Subscribe(const std::vector<int>& signals) override {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    // The signals must be blocked for signalfd to receive them; main blocks them for every
    // thread, this covers a caller that did not.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sigfd = signalfd(-1, &set, SFD_CLOEXEC);
    int wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigfd < 0 || wakefd < 0) {
      // Without a signal descriptor the trap can only wait for its context.
      if (sigfd >= 0) close(sigfd);
      if (wakefd >= 0) close(wakefd);
      return std::make_unique<FdQueue>(-1, -1);
    }
    return std::make_unique<FdQueue>(sigfd, wakefd);
  }
};

}  // namespace

std::shared_ptr<Platform> OSPlatform() { return std::make_shared<OS>(); }

bool BlockSignals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      break;
  }
  // Any other signal uses the C library's description, or "signal N" when there is none.
  const char* d = sigdescr_np(signal);
  return d ? d : "signal " + std::to_string(signal);
}

}  // namespace trap
