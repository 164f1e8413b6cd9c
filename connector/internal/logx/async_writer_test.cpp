#include "connector/internal/logx/async_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace logx
