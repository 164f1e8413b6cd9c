// A PostgreSQL server of a test's own (started with scripts/pg in a private directory), for
// tests that stop or restart the server and so cannot use the shared one.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/database/options.h"
#include "pkg/core/result.h"
#include "testing/temp_dir.h"

namespace tmtest {

class PgServer {
 public:
  // Creates the cluster and starts it (a few seconds).
  static core::Result<std::unique_ptr<PgServer>> Start();
  // Stops the server; its directory goes with the object.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Restarts the server as an operator does: every connected session is ended, committed work
  // is kept.
  core::Error Restart();
  core::Error Stop();

  // Settings that reach the server's "postgres" database (the clock is the real one).
  database::Options Options() const;
  // The libpq connection text of the server's "postgres" database (an admin's).
  std::string ConnInfo() const;
  // The server's data directory (its postmaster.pid names the main process).
  std::string DataDir() const;

 private:
  PgServer() = default;
  core::Error Run(const std::string& command);

  TempDir dir_;
};

}  // namespace tmtest
