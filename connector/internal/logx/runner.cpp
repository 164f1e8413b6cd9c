/*
 * Sets up the process's logging from its settings and runs a function with a logger in its
 * context. New picks a sink factory by driver name, or none when logging is disabled. Each Run
 * makes a new drop count and sink, puts an asynchronous writer in front of the sink, and then logs
 * any failure. After that it closes the writer and flushes the sink.
 */
#include "connector/internal/logx/runner.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connector/internal/logx/async_writer.h"
#include "connector/internal/logx/journald_sink.h"
#include "connector/internal/logx/json_sink.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/logcore/logger.h"
#include "pkg/strx/strx.h"

namespace logx {

Runner::Runner(logcore::Level level, MakeSink make_sink)
    : level_(level), make_sink_(std::move(make_sink)) {}

core::Error Runner::Run(const core::Context& ctx, const RunFunc& f) const {
  // With no sink factory the function gets a default Logger, which logs nothing, and no writer or
  // sink is made, so there is nothing to close or flush.
  if (!make_sink_) return f(logcore::WithLogger(ctx, logcore::Logger()));
  // The sink, the writer and the context share one count, so DroppedRecords reports drops made by
  // either.
  auto drops = std::make_shared<DropCount>();
  std::shared_ptr<logcore::Sink> sink = make_sink_(drops);
  auto writer = std::make_shared<AsyncWriter>(sink, AsyncWriter::kDefaultCapacity, drops);
  logcore::Logger root(writer, level_, true);
  core::Error err = f(WithDropCount(logcore::WithLogger(ctx, root), drops));
  if (err) root.Error("failure", {logcore::Err(err)});
  // The writer is closed before the sink is flushed, so the records it still holds, "failure"
  // among them, reach the sink before its flush.
  writer->Close();
  sink->Flush();
  return err;
}

RunFunc Runner::Wrap(RunFunc f) const {
  // The runner is captured by copy, so the wrapped function does not depend on this object staying
  // alive.
  return [self = *this, f = std::move(f)](const core::Context& ctx) { return self.Run(ctx, f); };
}

namespace {

void WarnWithoutJournal(const Config& config) {
  struct stat st {};
  // A path that exists but is not a socket, such as a plain file, still gets the warning.
  if (::stat(config.journal_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
  const std::string line = fmt::format(
      "tethermill: warning: log.driver is journald but no journal socket is at {}: log records "
      "are lost (where no journal runs, set log.driver: stdout)\n",
      config.journal_socket);
  ignoring::Drop(::write(config.warn_fd, line.data(), line.size()),
                 "the warning is best effort: a start is not refused for it");
}

}  // namespace

core::Result<Runner> New(const Config& config) {
  if (config.disabled) return Runner(config.level, nullptr);
  if (config.driver_name == "stdout") {
    return Runner(config.level, [](std::shared_ptr<DropCount> drops) {
      return std::static_pointer_cast<logcore::Sink>(
          std::make_shared<JSONSink>(STDOUT_FILENO, std::move(drops)));
    });
  }
  if (config.driver_name == "journald") {
    // A failed load of the journal library fails New before any warning is written.
    if (core::Error err = JournaldSink::Load()) return err;
    WarnWithoutJournal(config);
    return Runner(config.level, [](std::shared_ptr<DropCount>) {
      return std::static_pointer_cast<logcore::Sink>(std::make_shared<JournaldSink>());
    });
  }
  return core::New(fmt::format("unsupported logging driver {}", strx::Quote(config.driver_name)));
}

}  // namespace logx
