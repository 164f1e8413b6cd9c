// Error handlers and aggregators: how the results of many jobs fold into one error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/chanx/chan.h"
#include "pkg/core/error.h"

namespace errh {

// Takes one error (or none).
using Handler = std::function<void(const core::Error&)>;

// One result as it travels through an error queue (none included).
struct Entry {
  core::Error err;
};

// The queue that concurrent aggregators consume.
using ErrorQueue = chanx::Chan<Entry>;

// Consumes `queue` until it is closed and returns the aggregate error or none.
using ConcurrentAggregator = std::function<core::Error(ErrorQueue& queue)>;

// One aggregation: `collect` takes each error, `result` gives the aggregate.
struct Collection {
  Handler collect;
  std::function<core::Error()> result;
};

// Aggregator: each call gives a fresh, independent collection.
class Aggregator {
 public:
  Aggregator() = default;
  explicit Aggregator(std::function<Collection()> fresh) : fresh_(std::move(fresh)) {}

  Collection operator()() const { return fresh_(); }
  explicit operator bool() const { return static_cast<bool>(fresh_); }

  // The concurrent form: feeds every error taken from the queue, in order of arrival, to a
  // fresh collection and returns its result once the queue is closed.
  ConcurrentAggregator Concurrent() const;

 private:
  std::function<Collection()> fresh_;
};

// The handler that discards.
void Ignore(const core::Error& err);

// Keeps the first error that is not none; every later one goes to `others`.
Aggregator First(Handler others);

// Drops every error; the result is always none.
Aggregator IgnoreAll();

// A handler for exactly `n` results: each call hands its error (none included) to `queue`,
// waiting until the consumer takes it, and the n-th call closes the queue. A call beyond the
// n-th is a programming fault (std::logic_error "extra error pushed to limited error
// collector").
Handler ConcurrentCollectorN(std::size_t n, std::shared_ptr<ErrorQueue> queue);

// Calls each handler in list order with the same error.
Handler JoinHandlers(std::vector<Handler> handlers);

}  // namespace errh
