/*
 * Runs the scripts/pg helper with start, stop or restart on a private temporary directory. It
 * describes how to reach the server over that directory's Unix socket.
 */
#include "testing/pg/pg_server.h"

#include <chrono>

#include "pkg/clocking/clock.h"
#include "testing/process.h"

namespace tmtest {

core::Result<std::unique_ptr<PgServer>> PgServer::Start() {
  std::unique_ptr<PgServer> server(new PgServer());
  if (core::Error err = server->Run("start")) return err;
  return server;
}

// The stop's error is dropped because a destructor cannot return it.
PgServer::~PgServer() { (void)Stop(); }

core::Error PgServer::Run(const std::string& command) {
  auto r = RunProcess("/bin/bash",
                      {.args = {std::string(TM_SOURCE_DIR) + "/scripts/pg", command, dir_.path()}},
                      std::chrono::seconds(60));
  if (!r.ok()) return r.error();
  // A non-zero exit status becomes an error that carries the process's err output.
  if (r->status.code != 0) return core::New("scripts/pg " + command + " failed: " + r->err);
  return {};
}

core::Error PgServer::Stop() { return Run("stop"); }

core::Error PgServer::Restart() { return Run("restart"); }

database::Options PgServer::Options() const {
  database::Options o;
  // The directory itself is the host: a host starting with '/' names a socket directory, and port
  // 5432 picks the socket file in it.
  o.host = dir_.path();
  o.port = 5432;
  o.username = "postgres";
  o.name = "postgres";
  o.clock = clocking::Real();
  return o;
}

std::string PgServer::ConnInfo() const {
  return "host=" + dir_.path() + " port=5432 user=postgres dbname=postgres";
}

std::string PgServer::DataDir() const { return dir_.path() + "/data"; }

}  // namespace tmtest
