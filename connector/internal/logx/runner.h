// Builds the process's logging from its settings and runs the application with the logger in
// its context:
//   auto runner = logx::New({level, false, "stdout"});
//   core::Error err = runner->Run(core::Context::Background(), app);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "connector/internal/logx/drop_count.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/logcore/level.h"
#include "pkg/logcore/record.h"

namespace logx {

// The socket the journal library sends its entries to. Where it is missing (no journal runs,
// as in a container) the library reports success and drops every entry.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

struct Config {
  logcore::Level level = logcore::Level::kInfo;
  bool disabled = false;    // nothing is logged at all
  std::string driver_name;  // "stdout" or "journald"
  // For "journald": the socket checked at start, and where the one warning line goes when it
  // is missing, so that a daemon whose records are all lost says so once.
  std::string journal_socket = kJournalSocket;
  int warn_fd = 2;  // standard error
};

using RunFunc = std::function<core::Error(const core::Context&)>;

class Runner {
 public:
  // Runs `f` with `ctx` carrying the root logger (no name, code locations recorded) whose
  // records go through an asynchronous writer to the sink, and the count of dropped records
  // (DroppedRecords). When `f` fails, logs "failure" at level error with the field "error".
  // Then writes out every queued record, flushes and closes the sink, all within a few seconds
  // (AsyncWriter::kCloseBound and the sink's own write bound), and returns f's result.
  core::Error Run(const core::Context& ctx, const RunFunc& f) const;

  // `f` wrapped so that calling it runs Run with the given context.
  RunFunc Wrap(RunFunc f) const;

  // Makes the sink of one run; the sink counts what it drops in the count it is given.
  using MakeSink = std::function<std::shared_ptr<logcore::Sink>(std::shared_ptr<DropCount>)>;

  // A runner over a sink made by `make_sink` (for each run); a null `make_sink` logs nothing.
  Runner(logcore::Level level, MakeSink make_sink);

 private:
  logcore::Level level_;
  MakeSink make_sink_;
};

// Errors: "unsupported logging driver %q" for a driver other than "stdout" and "journald".
// With "journald" and no socket at config.journal_socket, writes one warning line to
// config.warn_fd and goes on: the journal may start later, and the records are not the run.
core::Result<Runner> New(const Config& config);

}  // namespace logx
