// The in-process event bus: subscriptions by routing key and synchronous delivery inside the
// publisher's call.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/eventbus/event.h"
#include "pkg/eventbus/subscription.h"
#include "pkg/eventbus/type.h"

namespace eventbus {

using Subscriber = std::function<core::Error(const core::Context&, const Event&)>;

class Source {
 public:
  virtual ~Source() = default;
  // Adds one subscription of `subscriber` to every key of this source. Subscribing the same
  // callback twice makes two independent subscriptions.
  [[nodiscard]] virtual Subscription Subscribe(Subscriber subscriber) const = 0;
};

class BusReader {
 public:
  virtual ~BusReader() = default;
  virtual std::shared_ptr<const Source> On(std::vector<Type> types) const = 0;
};

class BusWriter {
 public:
  virtual ~BusWriter() = default;
  // A writer over the same subscriptions whose Publish delivers to all subscribers at once,
  // each in a worker of its own, and returns when all have ended.
  virtual std::shared_ptr<const BusWriter> Concurrently() const = 0;
  // Calls the subscribers of the event's key with `ctx` and the event, one after another in
  // the caller's thread; the first error ends the delivery and is returned wrapped as
  // "failed to execute subscriber callback: <error>".
  virtual core::Error Publish(const core::Context& ctx, const Event& event) const = 0;
};

class Bus : public BusReader, public BusWriter {};

// A new, empty bus.
std::shared_ptr<Bus> New();

// Subscribes `handler` to the events of record type T.
template <class T, class Handler>
requires std::is_invocable_r_v<core::Error, Handler, const core::Context&, const T&>
[[nodiscard]] Subscription Subscribe(const BusReader& reader, Handler handler) {
  return reader.On({TypeFor<T>()})
      ->Subscribe([handler = std::move(handler)](const core::Context& ctx, const Event& event) {
        const T* value = event.As<T>();
        if (value == nullptr) ThrowMisrouted(TypeOf(event), typeid(T));
        return handler(ctx, *value);
      });
}

}  // namespace eventbus
