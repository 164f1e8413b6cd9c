#include "connector/internal/logx/async_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"

namespace logx {
namespace {

// A sink that can be held shut, to show that writers do not wait for it.
class GateSink final : public logcore::Sink {
 public:
  void Write(logcore::Record r) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    messages_.push_back(r.message);
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> messages_;
  int flushes_ = 0;
};

logcore::Record Rec(std::string m) {
  logcore::Record r;
  r.message = std::move(m);
  return r;
}

TEST(AsyncWriterTest, WritesNeverWaitForABlockedSinkAndOverflowIsDropped) {
  auto sink = std::make_shared<GateSink>();
  AsyncWriter w(sink, 4);
  auto start = std::chrono::steady_clock::now();
  // The writer thread takes at most one batch and then blocks in the sink; the queue then fills.
  for (int i = 0; i < 100; ++i) w.Write(Rec(std::to_string(i)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_GT(w.dropped(), 0u);
  sink->Open();
  w.Close();
  auto got = sink->messages();
  EXPECT_EQ(got.size() + w.dropped(), 100u);
  // What was kept is in order and starts with the first record.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "0");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(std::stoi(got[i - 1]), std::stoi(got[i]));
}

TEST(AsyncWriterTest, CloseWritesEverythingQueuedAndFlushes) {
  auto sink = std::make_shared<GateSink>();
  sink->Open();
  {
    AsyncWriter w(sink);
    for (int i = 0; i < 1000; ++i) w.Write(Rec(std::to_string(i)));
    w.Close();
    EXPECT_EQ(sink->messages().size(), 1000u);
    EXPECT_GE(sink->flushes(), 1);
    // After Close, records go straight to the sink.
    w.Write(Rec("late"));
    EXPECT_EQ(sink->messages().back(), "late");
    w.Close();  // idempotent, also from the destructor
  }
}

// A sink that takes a while per record, as one whose reader barely drains.
class SlowSink final : public logcore::Sink {
 public:
  void Write(logcore::Record) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++written_;
  }
  std::atomic<int> written_{0};
};

TEST(AsyncWriterTest, CloseIsBoundedAndDropsWhatIsLeft) {
  auto sink = std::make_shared<SlowSink>();
  auto drops = std::make_shared<DropCount>();
  AsyncWriter w(sink, AsyncWriter::kDefaultCapacity, drops);
  for (int i = 0; i < 200; ++i) w.Write(Rec(std::to_string(i)));
  const auto start = std::chrono::steady_clock::now();
  w.Close(std::chrono::milliseconds(100));
  // 200 records would take 4 s; Close gives them 100 ms and one record under way.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_GT(drops->Get(), 0u);
  EXPECT_EQ(w.dropped(), drops->Get());
  EXPECT_EQ(sink->written_ + drops->Get(), 200u);
}

TEST(AsyncWriterTest, FlushWaitsForEarlierRecords) {
  auto sink = std::make_shared<GateSink>();
  sink->Open();
  AsyncWriter w(sink);
  for (int i = 0; i < 50; ++i) w.Write(Rec(std::to_string(i)));
  w.Flush();
  EXPECT_EQ(sink->messages().size(), 50u);
}

// Records the messages and the flushes between them, and lets a test wait for what the writer
// thread has written.
class BatchSink final : public logcore::Sink {
 public:
  void Write(logcore::Record r) override {
    std::lock_guard lock(mu_);
    current_.push_back(r.message);
  }
  void Flush() override {
    std::lock_guard lock(mu_);
    if (current_.empty()) return;
    batches_.push_back(std::move(current_));
    current_.clear();
    cv_.notify_all();
  }
  // The messages written and flushed, batch by batch, once at least `n` are; what there is
  // after 10 s otherwise (a test failure, not a pace).
  std::vector<std::vector<std::string>> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return Count() >= n; });
    return batches_;
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  size_t Count() const {
    size_t n = 0;
    for (const auto& b : batches_) n += b.size();
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> current_;
  std::vector<std::vector<std::string>> batches_;
};

logcore::Record Rec(std::string m, logcore::Level level) {
  logcore::Record r = Rec(std::move(m));
  r.level = level;
  return r;
}

constexpr auto kWindow = std::chrono::microseconds(250);

TEST(AsyncWriterTest, RecordsWithinTheWindowAreWrittenInOneGoInOrder) {
  clocking::FakeClock clock;
  auto sink = std::make_shared<BatchSink>();
  AsyncWriter w(sink, 100, nullptr, Coalescing{kWindow, 100, &clock});
  w.Write(Rec("a"));
  clock.BlockUntil(1);  // the writer has woken and waits out its window
  w.Write(Rec("b", logcore::Level::kWarn));
  w.Write(Rec("c"));
  EXPECT_TRUE(sink->batches().empty());
  clock.Advance(kWindow);
  EXPECT_EQ(sink->WaitFor(3), (std::vector<std::vector<std::string>>{{"a", "b", "c"}}));

  // What comes next waits for the next window.
  w.Write(Rec("d"));
  clock.BlockUntil(1);
  EXPECT_EQ(sink->batches().size(), 1u);
  clock.Advance(kWindow);
  EXPECT_EQ(sink->WaitFor(4).back(), std::vector<std::string>{"d"});
  EXPECT_EQ(w.dropped(), 0u);
}

TEST(AsyncWriterTest, WhatCannotWaitEndsTheWindowAtOnce) {
  struct Case {
    const char* name;
    size_t batch;
    // Done with "a" queued and the writer in its window; the clock does not move.
    std::function<void(AsyncWriter&)> act;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"an error-level record",
       100,
       [](AsyncWriter& w) { w.Write(Rec("boom", logcore::Level::kError)); },
       {"a", "boom"}},
      {"a full batch",
       3,
       [](AsyncWriter& w) {
         w.Write(Rec("b"));
         w.Write(Rec("c"));
       },
       {"a", "b", "c"}},
      {"a flush", 100, [](AsyncWriter& w) { w.Flush(); }, {"a"}},
      {"closing", 100, [](AsyncWriter& w) { w.Close(); }, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clocking::FakeClock clock;
    auto sink = std::make_shared<BatchSink>();
    AsyncWriter w(sink, 100, nullptr, Coalescing{kWindow, c.batch, &clock});
    w.Write(Rec("a"));
    clock.BlockUntil(1);
    c.act(w);
    EXPECT_EQ(sink->WaitFor(c.written.size()), std::vector<std::vector<std::string>>{c.written});
    w.Close();
    EXPECT_EQ(clock.Pending(), 0u);  // the window's timer is stopped, not left to fire
  }
}

TEST(AsyncWriterTest, ARecordBehindAFlushWaitsForItsOwnWindow) {
  clocking::FakeClock clock;
  auto sink = std::make_shared<BatchSink>();
  AsyncWriter w(sink, 100, nullptr, Coalescing{kWindow, 100, &clock});
  w.Write(Rec("a"));
  clock.BlockUntil(1);
  w.Flush();
  w.Write(Rec("b"));
  clock.BlockUntil(1);
  EXPECT_EQ(sink->batches(), std::vector<std::vector<std::string>>{{"a"}});
  clock.Advance(kWindow);
  EXPECT_EQ(sink->WaitFor(2), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

TEST(AsyncWriterTest, AWindowKeepsEverythingUpToTheCapAndFromEveryThread) {
  clocking::FakeClock clock;
  auto sink = std::make_shared<BatchSink>();
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  AsyncWriter w(sink, kThreads * kEach, nullptr, Coalescing{kWindow, 100000, &clock});
  w.Write(Rec("first"));
  clock.BlockUntil(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kEach; ++i) w.Write(Rec(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  // The cap counts "first" as well: the last record of all is the one over it.
  EXPECT_EQ(w.dropped(), 1u);
  EXPECT_TRUE(sink->batches().empty());
  clock.Advance(kWindow);
  auto batches = sink->WaitFor(kThreads * kEach);
  ASSERT_EQ(batches.size(), 1u);
  const auto& got = batches[0];
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(got.front(), "first");
  // Each thread's records in the order it wrote them.
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < got.size(); ++i) {
    const auto colon = got[i].find(':');
    const int t = std::stoi(got[i].substr(0, colon));
    const int n = std::stoi(got[i].substr(colon + 1));
    EXPECT_EQ(n, next[t]) << got[i];
    next[t] = n + 1;
  }
}

}  // namespace
}  // namespace logx
