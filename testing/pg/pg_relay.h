// PgRelay: a loopback TCP port in front of a PostgreSQL server that passes each connection
// byte for byte, and that can be told to cut once: when a client's stream carries `after` and
// then `at`, the relay passes the bytes holding `at` to the server (or not), drops whatever the
// server answers, ends every connection it relays and, for `closed_for` on the real clock,
// accepts new ones only to close them at once, as a server that went away; then it relays again.
// A cut at a COMMIT whose bytes are delivered is a commit made whose acknowledgement was lost.
// One thread per connection; everything is joined when the relay is destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/database/options.h"
#include "pkg/core/result.h"
#include "pkg/http/server/listener.h"
#include "pkg/syncx/event.h"

namespace tmtest {

class PgRelay {
 public:
  struct Cut {
    std::string after;    // seen first on the connection; empty: at once
    std::string at;       // then this in the client's bytes: the cut
    bool deliver = true;  // the bytes holding `at` still reach the server
    std::chrono::milliseconds closed_for{0};
  };

  // A relay to the server `server` names (a Unix socket directory or a TCP host).
  static core::Result<std::unique_ptr<PgRelay>> Start(const database::Options& server);
  ~PgRelay();
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  // The server's settings with the relay's address in place of the server's.
  database::Options Options() const;
  // Arms the one cut; Done fires when it has happened.
  void Arm(Cut cut);
  syncx::Event& Done() { return done_; }

 private:
  PgRelay() = default;
  void AcceptLoop();
  void Relay(int client);
  int ConnectServer() const;
  bool Track(int fd, bool add);
  // Whether the client's bytes `seen` (the stream's tail included) cut the connection now; sets
  // `after_seen` as the stream passes `after`.
  bool CutsHere(const std::string& seen, bool& after_seen, bool& deliver);
  // Ends every connection it relays but the server side `kept`.
  void CutAllBut(int kept);

  database::Options server_;
  server::Listener listener_;
  std::thread acceptor_;
  std::mutex mu_;
  bool stopping_ = false;
  bool armed_ = false;
  Cut cut_;
  std::chrono::steady_clock::time_point closed_until_{};
  std::set<int> open_fds_;
  std::vector<std::thread> relays_;
  syncx::Event done_;
};

}  // namespace tmtest
