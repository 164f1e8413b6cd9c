#include "connector/internal/logx/json_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace logx {
namespace {

using namespace std::chrono_literals;

logcore::Record Msg(std::string m) {
  logcore::Record r;
  r.message = std::move(m);
  return r;
}

// A pipe whose two ends the test holds.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Fills the pipe, one page per write, until it takes nothing more.
  void Fill() const {
    const int fd =
        ::open(("/proc/self/fd/" + std::to_string(w)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string page(4096, '.');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  std::string ReadAvailable() const {
    std::string out;
    char buf[8192];
    ::fcntl(r, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start) + "<no line break>");
  return out;
}

TEST(JSONSinkTest, StalledReaderCostsAtMostTheBoundAndDropsAreCounted) {
  Pipe p;
  p.Fill();
  JSONSink sink(p.w, nullptr, 50ms);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) sink.Write(Msg("stalled " + std::to_string(i)));
  sink.Flush();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(sink.dropped(), 3u);

  // The reader drains again: later records get through.
  EXPECT_EQ(p.ReadAvailable().find_first_not_of('.'), std::string::npos);
  sink.Write(Msg("a"));
  sink.Write(Msg("b"));
  sink.Flush();
  auto lines = Lines(p.ReadAvailable());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"a\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"msg\":\"b\""), std::string::npos) << lines[1];
  EXPECT_EQ(sink.dropped(), 3u);
}

// A reader that takes part of a line and then stalls: the rest of that line goes out first once
// it drains again, so the output holds whole lines only; the lines after it are dropped.
TEST(JSONSinkTest, LineBegunIsFinishedAndTheOutputStaysWholeLines) {
  Pipe p;
  p.Fill();
  char page[4096];
  ASSERT_EQ(::read(p.r, page, sizeof page), 4096);  // room for exactly one page
  JSONSink sink(p.w, nullptr, 50ms);
  const std::string long_text(3000, 'x');
  for (int i = 0; i < 4; ++i) sink.Write(Msg(long_text + std::to_string(i)));
  sink.Flush();  // the first line and part of the second fit
  EXPECT_EQ(sink.dropped(), 2u);

  std::string out = p.ReadAvailable();
  sink.Write(Msg("after"));
  sink.Flush();
  out += p.ReadAvailable();
  out.erase(0, out.find_first_not_of('.'));
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].front(), '{');
    EXPECT_EQ(lines[i].back(), '}');
    EXPECT_NE(lines[i].find(long_text + std::to_string(i) + "\""), std::string::npos);
  }
  EXPECT_NE(lines[2].find("\"msg\":\"after\""), std::string::npos) << lines[2];
}

TEST(JSONSinkTest, ReaderGoneDropsEverythingWithoutASignal) {
  struct IgnorePipeSignal {  // as the daemon does from its start
    struct sigaction old {};
    IgnorePipeSignal() {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ign, &old);
    }
    ~IgnorePipeSignal() { ::sigaction(SIGPIPE, &old, nullptr); }
  } ignore;
  Pipe p;
  auto drops = std::make_shared<DropCount>();
  JSONSink sink(p.w, drops, 50ms);
  sink.Write(Msg("seen"));
  sink.Flush();
  EXPECT_NE(p.ReadAvailable().find("\"msg\":\"seen\""), std::string::npos);
  ::close(p.r);
  p.r = -1;
  sink.Write(Msg("lost 1"));
  sink.Write(Msg("lost 2"));
  sink.Flush();
  sink.Write(Msg("lost 3"));
  sink.Flush();
  EXPECT_EQ(drops->Get(), 3u);
}

}  // namespace
}  // namespace logx
