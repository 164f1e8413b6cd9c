/*
 * Tests Runner and New. A run's context carries the logger and the drop count, a failure is
 * logged, and everything is written out by the time Run returns. New accepts only the known
 * drivers and quotes any other name in its error. The journald driver warns once on the given
 * descriptor when nothing at the socket path is a socket. A disabled runner, and a context with no
 * logger at all, log nothing.
 */
#include "connector/internal/logx/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace logx {
namespace {

// Keeps each record and counts flushes, with the mutex guarding both against concurrent calls.
class MemorySink final : public logcore::Sink {
 public:
  void Write(logcore::Record r) override {
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  }
  void Flush() override {
    std::lock_guard lock(mu);
    ++flushes;
  }
  std::mutex mu;
  std::vector<logcore::Record> records;
  int flushes = 0;
};

TEST(RunnerTest, RunCarriesLoggerLogsFailureAndFlushes) {
  auto sink = std::make_shared<MemorySink>();
  std::shared_ptr<DropCount> sink_drops;
  // The factory keeps the count Run hands it, so the test can add drops the way the sink would.
  Runner runner(logcore::Level::kInfo, [sink, &sink_drops](std::shared_ptr<DropCount> drops) {
    sink_drops = std::move(drops);
    return sink;
  });
  core::Error boom = core::New("boom");
  core::Error got = runner.Wrap([&](const core::Context& ctx) {
    // What the sink drops is what the context reports.
    EXPECT_EQ(DroppedRecords(ctx), 0u);
    // Adding 2 to the sink's count shows at once through the context, because both hold the same
    // count.
    if (sink_drops) sink_drops->Add(2);
    EXPECT_EQ(DroppedRecords(ctx), 2u);
    logcore::Logger log = logcore::FromContext(ctx);
    // Debug is below the runner's info level, so only two records reach the sink: the named info
    // record and "failure".
    log.Debug("not written");
    log.Named("trap").Info("written", {logcore::Int("n", 1)});
    return boom;
  })(core::Context::Background());
  EXPECT_EQ(got, boom);
  // Everything is written out by the time Run returns.
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_EQ(sink->records[0].logger, "trap");
  EXPECT_EQ(sink->records[0].message, "written");
  // The root logger records code locations, so the named child's record has a caller.
  EXPECT_FALSE(sink->records[0].caller.empty());
  EXPECT_EQ(sink->records[1].message, "failure");
  EXPECT_EQ(sink->records[1].level, logcore::Level::kError);
  // "failure" comes from the unnamed root logger, not from the "trap" child.
  EXPECT_EQ(sink->records[1].logger, "");
  ASSERT_EQ(sink->records[1].fields.size(), 1u);
  EXPECT_EQ(sink->records[1].fields[0].key, "error");
  EXPECT_GE(sink->flushes, 1);

  // A run without error logs no "failure".
  sink->records.clear();
  EXPECT_FALSE(
      runner.Run(core::Context::Background(), [](const core::Context&) { return core::Error(); }));
  EXPECT_TRUE(sink->records.empty());
}

TEST(RunnerTest, NewChoosesTheDriver) {
  struct Case {
    Config cfg;
    std::string want_error;
  };
  // Only the error text is compared; an empty want means New succeeded. A disabled config succeeds
  // whatever its driver name.
  const Case cases[] = {
      {{logcore::Level::kInfo, false, "stdout"}, ""},
      {{logcore::Level::kInfo, false, "journald"}, ""},
      {{logcore::Level::kInfo, true, "anything"}, ""},
      {{logcore::Level::kInfo, false, "file"}, "unsupported logging driver \"file\""},
      {{logcore::Level::kInfo, false, ""}, "unsupported logging driver \"\""},
      // A name from the file is shown with Go's escapes, carriage returns and bad UTF-8 included.
      {{logcore::Level::kInfo, false, "std\rout\xff"},
       R"(unsupported logging driver "std\rout\xff")"},
  };
  for (const auto& c : cases) {
    auto r = New(c.cfg);
    EXPECT_EQ(r.error().text(), c.want_error) << c.cfg.driver_name;
  }
}

// Where no journal runs the journal library drops every entry and reports success: the start
// says so once, and only for the journald driver.
TEST(RunnerTest, JournaldWithoutJournalSocketWarnsOnce) {
  tmtest::TempDir dir;
  const std::string socket_path = dir.path() + "/socket";
  // Binding alone creates a socket file at the path, which is enough for stat to report a socket;
  // no listen is needed.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size, and the path plus its terminating zero must fit in it, hence the
  // strict less-than.
  ASSERT_LT(socket_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string plain_file = dir.Write("not-a-socket", "");

  struct Case {
    const char* name;
    std::string driver;
    std::string socket;
    bool warns;
  };
  const Case cases[] = {
      {"journald, socket missing", "journald", dir.path() + "/missing", true},
      {"journald, a file where the socket belongs", "journald", plain_file, true},
      {"journald, socket present", "journald", socket_path, false},
      {"stdout, socket missing", "stdout", dir.path() + "/missing", false},
  };
  for (const auto& c : cases) {
    int pipe_fds[2];
    // The write end is non-blocking, so the warning's write cannot stall the test.
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    Config cfg{logcore::Level::kInfo, false, c.driver};
    cfg.journal_socket = c.socket;
    cfg.warn_fd = pipe_fds[1];
    EXPECT_OK(New(cfg)) << c.name;
    ::close(pipe_fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    if (c.warns) {
      EXPECT_EQ(got, "tethermill: warning: log.driver is journald but no journal socket is at " +
                         c.socket +
                         ": log records are lost (where no journal runs, set log.driver: stdout)\n")
          << c.name;
    } else {
      EXPECT_EQ(got, "") << c.name;
    }
  }
  ::close(listener);
}

TEST(RunnerTest, DisabledAndMissingLoggersWriteNothing) {
  // Disabled with the debug level and a real driver: the disabled flag wins, so no sink is made.
  auto r = New({logcore::Level::kDebug, true, "stdout"});
  ASSERT_OK(r);
  bool ran = false;
  EXPECT_FALSE(r->Run(core::Context::Background(), [&](const core::Context& ctx) {
    ran = true;
    EXPECT_FALSE(logcore::FromContext(ctx).Enabled(logcore::Level::kError));
    return core::Error();
  }));
  EXPECT_TRUE(ran);
  // A bare context also yields a logger for which even error is off.
  EXPECT_FALSE(logcore::FromContext(core::Context::Background()).Enabled(logcore::Level::kError));
}

}  // namespace
}  // namespace logx
