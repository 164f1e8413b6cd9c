/*
 * Implements the event bus over one subscription table guarded by a mutex: a Source inserts a
 * subscription cell under each of its keys, and Publish copies the cells for the event's key under
 * the lock and calls them outside it. The writer from Concurrently shares the same table and hands
 * each callback to jobutil::Parallel. A subscription handle holds the table weakly and its cell
 * strongly.
 */
#include "pkg/eventbus/bus.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pkg/jobutil/parallel.h"

namespace eventbus {

namespace {

// A subscription cell: its address, not the callback, identifies the subscription.
struct Cell {
  Subscriber callback;
};
using CellPtr = std::shared_ptr<const Cell>;

// The subscription table, shared by a bus and its concurrent writer; subscriptions refer to it
// weakly, so a handle that outlives the bus unsubscribes from nothing.
struct Table {
  std::mutex mu;
  std::unordered_map<Type, std::unordered_set<CellPtr>> subscribers;
};

class SourceImpl final : public Source {
 public:
  SourceImpl(std::shared_ptr<Table> table, std::vector<Type> types)
      : table_(std::move(table)), types_(std::move(types)) {}

  Subscription Subscribe(Subscriber subscriber) const override {
    // A new cell for every call, so subscribing one callback twice puts two entries in each set.
    auto cell = std::make_shared<const Cell>(Cell{std::move(subscriber)});
    {
      std::lock_guard lock(table_->mu);
      for (const Type& t : types_) table_->subscribers[t].insert(cell);
    }
    // The closure copies the key list and keeps the cell; erasing by that pointer removes only
    // this subscription, and once the bus has released the table, lock fails and nothing is done.
    return Subscription([weak = std::weak_ptr<Table>(table_), types = types_, cell] {
      auto table = weak.lock();
      if (!table) return;
      std::lock_guard lock(table->mu);
      for (const Type& t : types) {
        auto it = table->subscribers.find(t);
        if (it != table->subscribers.end()) it->second.erase(cell);
      }
    });
  }

 private:
  std::shared_ptr<Table> table_;
  std::vector<Type> types_;
};

class BusImpl final : public Bus {
 public:
  BusImpl(std::shared_ptr<Table> table, bool concurrently)
      : table_(std::move(table)), concurrently_(concurrently) {}

  std::shared_ptr<const Source> On(std::vector<Type> types) const override {
    return std::make_shared<const SourceImpl>(table_, std::move(types));
  }

  std::shared_ptr<const BusWriter> Concurrently() const override {
    // Shares table_, so subscriptions made through the bus reach this writer too.
    return std::make_shared<const BusImpl>(table_, true);
  }

  core::Error Publish(const core::Context& ctx, const Event& event) const override {
    // Copying under the lock and calling outside it lets a callback subscribe, unsubscribe or
    // publish without blocking on mu; cells added meanwhile are not part of this delivery, and the
    // order of the set is unspecified.
    std::vector<CellPtr> snapshot;
    {
      std::lock_guard lock(table_->mu);
      auto it = table_->subscribers.find(TypeOf(event));
      if (it != table_->subscribers.end()) snapshot.assign(it->second.begin(), it->second.end());
    }
    if (!concurrently_) {
      for (const CellPtr& cell : snapshot) {
        if (core::Error err = Deliver(*cell, ctx, event)) return err;
      }
      return {};
    }
    std::vector<jobutil::Job> jobs;
    jobs.reserve(snapshot.size());
    for (CellPtr& cell : snapshot) {
      // Each job owns a reference to its cell, so an unsubscribe during delivery cannot free the
      // callback; event is held by reference and lives until Run returns.
      jobs.emplace_back([cell = std::move(cell), &event](const core::Context& job_ctx) {
        return Deliver(*cell, job_ctx, event);
      });
    }
    return jobutil::Parallel(std::move(jobs)).Run(ctx);
  }

 private:
  static core::Error Deliver(const Cell& cell, const core::Context& ctx, const Event& event) {
    // Every callback error gets the same prefix and stays the cause, so Unwrap on the result gives
    // the callback's own error.
    return core::Wrap(cell.callback(ctx, event), "failed to execute subscriber callback");
  }

  std::shared_ptr<Table> table_;
  bool concurrently_;
};

}  // namespace

// A new bus starts with an empty table and the sequential writer.
std::shared_ptr<Bus> New() { return std::make_shared<BusImpl>(std::make_shared<Table>(), false); }

// Thrown by the wrapper of Subscribe<T> when an event routed under T's key holds no T.
void ThrowMisrouted(const Type& key, const std::type_info& expected) {
  throw std::logic_error("event routed under " + key.String() + " is not a " + TypeName(expected));
}

}  // namespace eventbus
