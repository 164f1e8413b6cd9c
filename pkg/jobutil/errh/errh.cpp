/*
 * Turns many job results into one error. An Aggregator makes fresh collections that take errors
 * one by one; its concurrent form feeds a collection from a queue until the queue closes.
 * ConcurrentCollectorN is the producer side: it pushes exactly n results and closes the queue on
 * the n-th.
 */
#include "pkg/jobutil/errh/errh.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "pkg/ignoring/ignoring.h"

namespace errh {

ConcurrentAggregator Aggregator::Concurrent() const {
  return [fresh = fresh_](ErrorQueue& queue) -> core::Error {
    Collection c = fresh();
    for (;;) {
      // Pop with a background context waits for the next entry; a result that is not ok ends the
      // loop.
      core::Result<Entry> next = queue.Pop(core::Context::Background());
      if (!next.ok()) break;  // closed and drained
      c.collect(next->err);
    }
    return c.result();
  };
}

void Ignore(const core::Error&) {}

Aggregator First(Handler others) {
  return Aggregator([others = std::move(others)] {
    // The collect and result lambdas share this pointer, and each call to fresh makes a new one,
    // so collections never see each other's errors.
    auto first = std::make_shared<core::Error>();
    return Collection{
        [first, others](const core::Error& err) {
          // A none result is skipped, so it neither becomes the first error nor reaches others.
          if (!err) return;
          if (!*first) {
            *first = err;
          } else if (others) {
            others(err);
          }
        },
        [first] { return *first; },
    };
  });
}

Aggregator IgnoreAll() {
  return Aggregator([] { return Collection{Ignore, [] { return core::Error(); }}; });
}

Handler ConcurrentCollectorN(std::size_t n, std::shared_ptr<ErrorQueue> queue) {
  struct State {
    std::mutex mu;
    std::size_t count = 0;
  };
  // Every copy of the returned handler shares this count, so the limit covers all copies together.
  auto state = std::make_shared<State>();
  return [n, queue = std::move(queue), state](const core::Error& err) {
    std::lock_guard lock(state->mu);
    // The count rises before the check: with n 3, calls one to three push, and the third also
    // closes the queue; a fourth throws without pushing, and the lock_guard releases the mutex
    // while the exception unwinds.
    if (++state->count > n) {
      throw std::logic_error("extra error pushed to limited error collector");
    }
    // The consumer takes every value until the queue closes, and only the n-th call closes it,
    // so this hand-over cannot fail.
    ignoring::Drop(queue->Push(core::Context::Background(), Entry{err}),
                   "a closed queue means no one handles errors any more");
    if (state->count == n) queue->Close();
  };
}

Handler JoinHandlers(std::vector<Handler> handlers) {
  return [handlers = std::move(handlers)](const core::Error& err) {
    for (const Handler& h : handlers) h(err);
  };
}

}  // namespace errh
