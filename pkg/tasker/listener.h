// The task listener: the one long-poll client of a registration towards the task manager.
// Queue servers register with it and ask it for one task at a time; it gathers the open
// requests of all its servers into a stage and answers them with a single long poll for all
// their queues (asking for one task). The task goes to the server of its queue; the others
// ask again. A server hands each task to a consumer of its pool and opens its next request at
// once, so tasks run concurrently with each other and with the next poll.
//
// A task given up for a passing cause (completed "abandoned" while the daemon runs on, or left
// unclaimed for want of a thread) holds every request of the listener back for the next delay
// of its back-off sequence (Pacing): the consumers report it through their context.
//
// A task that cannot be run but whose id can be read (one of several in an answer, one of a
// queue nobody asked for) is refused: it is handed to the next server that asks, marked with
// why (tmapi::Task::decode_error), for its consumer to complete it as failed.
//
//   auto listener = tasker::NewListener(v2.consumers, {});
//   auto server = listener->NewServer("q", tasker::NewUnlimitedConsumerPool(factory));
//   std::thread a([&] { listener->Run(ctx); });
//   std::thread b([&] { (void)server->Serve(ctx); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/clients/taskmanager/tmapi/links.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/scribe/reason_counter.h"
#include "pkg/tasker/consumer_pool.h"
#include "pkg/tasker/pacing.h"

namespace tasker {

struct ListenerOptions {
  // How long the first stage waits for the servers' requests; 0: 1 s.
  std::chrono::nanoseconds synchronization_timeout{0};
  // The longest a poll may be held open; 0: 30 s.
  std::chrono::nanoseconds max_long_poll_timeout{0};
  // A new back-off sequence, started at each request for a task, and for the pacing of the
  // listener's requests after tasks given up for a passing cause (Pacing; its sequence starts
  // again after a completed task); null: DefaultBackoff.
  std::function<BackoffSequence()> backoff;
  // Appended to the name of the context's logger; empty: "tasker".
  std::string logger_name;
  // The clock of every wait; nullptr: the real clock.
  clocking::Clock* clock = nullptr;
  // Counts what the task manager handed out that cannot even be completed (NewUnreadableTasks);
  // nullptr: not counted.
  std::shared_ptr<scribe::ReasonCounter> unreadable;
};

// The counter of tasks handed out that cannot be completed, one series per reason:
//   task_manager_unreadable_tasks_total{reason="no_id"}              a task without a readable id
//   task_manager_unreadable_tasks_total{reason="unreadable_answer"}  an accepted poll answer that
//                                                                    cannot be read (over its cap)
//   task_manager_unreadable_tasks_total{reason="too_many"}           a task refused while 64 others
//                                                                    wait to be completed as failed
// The task manager hands such a task out again until its own limits end it.
std::shared_ptr<scribe::ReasonCounter> NewUnreadableTasks();

// Exponential with jitter: 1 s doubling up to 60 s, each delay within plus or minus 30 %.
BackoffSequence DefaultBackoff();

class Server {
 public:
  virtual ~Server() = default;
  // Serves the queue until the context ends, then waits for its running tasks; the
  // registration's error when the queue already has a server.
  virtual core::Error Serve(const core::Context& ctx) = 0;
};

class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  virtual std::shared_ptr<Server> NewServer(const std::string& queue,
                                            std::shared_ptr<ConsumerPool> pool) = 0;
};

class Listener : public ServerFactory {
 public:
  // Polls for the registered servers until the context ends, then waits for the stages in
  // flight (their polls are aborted).
  virtual void Run(const core::Context& ctx) = 0;
};

std::shared_ptr<Listener> NewListener(std::shared_ptr<const tmapi::ConsumerCollectionLink> link,
                                      ListenerOptions options);

}  // namespace tasker
