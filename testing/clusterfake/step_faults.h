// StepFaults: fails, or drops the connection of, the n-th call that changes something across
// the fakes it is attached to, so that a test can stop a multi-step operation at every step
// and check what it leaves behind.
//
//   clusterfake::StepFaults faults;
//   faults.Attach(keystone_server);                   // every OpenStack fake on that server
//   faults.Attach(panel_server);
//   faults.Arm(3, clusterfake::StepFaults::Kind::kDropAfter);
//   ... run the operation: the 3rd change is made, but its answer never arrives ...
//   EXPECT_TRUE(faults.Fired());
//
// A change is a POST, PUT, PATCH or DELETE other than a login (Keystone's token request, the
// panel's login). Counting starts at Arm (or Reset); every change is counted, whether or not
// the fault is armed, so a dry run tells how many steps an operation has (Changes()).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/httpfake/fake_server.h"

namespace clusterfake {

class StepFaults {
 public:
  enum class Kind {
    kFail,       // answer 500 without making the change
    kDrop,       // close the connection without making the change
    kDropAfter,  // make the change, then close the connection without answering
    // As kDropAfter, and every later change is dropped without being made until Arm or Reset:
    // what a process killed right after the change leaves (no undo of its own reaches the
    // cluster).
    kKill,
  };

  StepFaults();

  // Counts and faults the changes that reach `server` from now on. The fault object must
  // outlive the server's use (it is shared with the server's handlers).
  void Attach(httpfake::Server& server);

  // The n-th change from now (1 = the next one) gets `kind`; the count starts again at 0.
  void Arm(size_t n, Kind kind = Kind::kFail);
  // No fault; the count starts again at 0.
  void Reset();

  // Changes counted since Arm or Reset.
  size_t Changes() const;
  // "METHOD path" of each change counted since Arm or Reset, in order.
  std::vector<std::string> Log() const;
  // Whether the armed fault was applied.
  bool Fired() const;
  // Runs `hook` when the armed fault fires, before the fault is applied (a test ends the
  // operation's context there, as a killed process would stop). Kept across Arm and Reset.
  void OnFire(std::function<void()> hook);

  // Every request (reads and logins too) is answered `latency` late, as a distant service
  // would; zero (the default) for none. Kept across Arm and Reset.
  void SetLatency(std::chrono::nanoseconds latency);
  // "METHOD target" (path and query) of every request since Arm or Reset (reads and logins
  // too), in order.
  std::vector<std::string> Calls() const;

  // Whether a request of `method` on `path` changes something (and is not a login).
  static bool IsChange(const std::string& method, const std::string& path);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace clusterfake
