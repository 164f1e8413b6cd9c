// Builds the process's logging from its settings and runs the application with the logger in
// its context:
//   auto runner = logx::New({level, false, "stdout"});
//   core::Error err = runner->Run(core::Context::Background(), app);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/logcore/level.h"
#include "pkg/logcore/record.h"

namespace logx {

struct Config {
  logcore::Level level = logcore::Level::kInfo;
  bool disabled = false;    // nothing is logged at all
  std::string driver_name;  // "stdout" or "journald"
};

using RunFunc = std::function<core::Error(const core::Context&)>;

class Runner {
 public:
  // Runs `f` with `ctx` carrying the root logger (no name, code locations recorded) whose
  // records go through an asynchronous writer to the sink. When `f` fails, logs "failure" at
  // level error with the field "error". Then writes out every queued record, flushes and
  // closes the sink, and returns f's result.
  core::Error Run(const core::Context& ctx, const RunFunc& f) const;

  // `f` wrapped so that calling it runs Run with the given context.
  RunFunc Wrap(RunFunc f) const;

  // A runner over a sink made by `make_sink` (for each run); a null `make_sink` logs nothing.
  Runner(logcore::Level level, std::function<std::shared_ptr<logcore::Sink>()> make_sink);

 private:
  logcore::Level level_;
  std::function<std::shared_ptr<logcore::Sink>()> make_sink_;
};

// Errors: "unsupported logging driver %q" for a driver other than "stdout" and "journald".
core::Result<Runner> New(const Config& config);

}  // namespace logx
