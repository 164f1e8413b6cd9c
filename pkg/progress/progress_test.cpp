/*
 * Exercises the progress package through Recorder, a sinker whose streams append each report they
 * receive, as a percentage and error text, to one shared list that is read under a lock. The tests
 * cover Run's final reports and faults, UpdateReport's choice of error, TimeoutSinker's throttling
 * on a fake clock, Scaler's weighted folding, Discarder's cleanup, and workers refused at a thread
 * limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/chanx/chan.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/progress/report.h"
#include "pkg/progress/run.h"
#include "pkg/progress/scaler.h"
#include "pkg/progress/stream.h"
#include "pkg/progress/timeout_sinker.h"
#include "pkg/syncx/thread.h"
#include "testing/error_matchers.h"
#include "testing/threads.h"

namespace progress {
namespace {

// What a consumer received: percentage, error text (empty for none); "closed" at the end.
struct Seen {
  float p;
  std::string err;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.p << ", \"" << s.err << "\"}";
}

// A sinker that records every stream's reports.
class Recorder {
 public:
  SinkerPtr sinker() {
    return MakeSinkFunc([this] {
      // Each stream's consumer pops until the queue fails on close, then marks closed_; every
      // stream of one Recorder writes into the same seen_ and closed_.
      return Stream::Start([this](ReportQueue& in) {
        for (auto next = in.Pop({}); next.ok(); next = in.Pop({})) {
          std::lock_guard lock(mu_);
          seen_.push_back({(*next)->Percentage(), (*next)->Error().text()});
          cv_.notify_all();
        }
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
      });
    });
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Consumers run on their own threads, so a Send that has returned does not mean its report is
  // recorded; tests wait here before they compare.
  void WaitForCount(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return seen_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool closed_ = false;
};

TEST(ProgressRun, FinalReportAndClose) {
  const core::Error e = core::New("upload failed");
  struct Case {
    std::string name;
    core::Error result;
    std::vector<Seen> want;
  };
  // Run adds nothing after a success, so only the step's 40 is seen; a failure adds 100 carrying
  // the error text.
  const std::vector<Case> cases = {
      {"success", {}, {{40, ""}}},
      {"failure", e, {{40, ""}, {100, "upload failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    core::Error err = progress::Run({}, *rec.sinker(), [&](const core::Context&, Stream& s) {
      EXPECT_OK(s.Send(MakeReport(40)));
      return c.result;
    });
    EXPECT_EQ(err, c.result);
    EXPECT_EQ(rec.seen(), c.want);
    EXPECT_TRUE(rec.closed());
  }
}

TEST(ProgressRun, FaultIsReportedAndGoesOn) {
  Recorder rec;
  EXPECT_THROW((void)progress::Run({}, *rec.sinker(),
                                   [](const core::Context&, Stream&) -> core::Error {
                                     throw std::runtime_error("boom");
                                   }),
               std::runtime_error);
  EXPECT_EQ(rec.seen(), (std::vector<Seen>{{100, "panic: boom"}}));
  EXPECT_TRUE(rec.closed());
}

TEST(UpdateReport, KeepsThePendingErrorUnlessTheNewerHasOne) {
  const core::Error e = core::New("e");
  const core::Error f = core::New("f");
  // A pending 10 with e and a newer 60 with no error give 60 with e; when the newer report carries
  // f, f replaces e.
  ReportPtr a = UpdateReport(StaticReport(10, e), StaticReport(60));
  EXPECT_EQ(a->Percentage(), 60);
  EXPECT_EQ(a->Error(), e);
  ReportPtr b = UpdateReport(StaticReport(10, e), StaticReport(70, f));
  EXPECT_EQ(b->Error(), f);
}

TEST(TimeoutSinker, PassesTheFirstAtOnceAndThenTheLatestOncePerInterval) {
  clocking::FakeClock clock;
  Recorder rec;
  SinkerPtr throttled = TimeoutSinker(rec.sinker(), std::chrono::seconds(1), {WithClock(&clock)});
  StreamPtr s = throttled->Sink();
  const core::Error e = core::New("slow");

  ASSERT_OK(s->Send(MakeReport(10)));
  rec.WaitForCount(1);
  // Both reports arrive inside the interval after 10 was passed; the test expects them merged, so
  // 30 keeps the error of 20.
  ASSERT_OK(s->Send(MakeReport(20, e)));
  ASSERT_OK(s->Send(MakeReport(30)));
  // At 999 ms the interval has not ended, so only the first report has arrived; one more
  // millisecond releases the merged one.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(rec.seen().size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  rec.WaitForCount(2);
  EXPECT_EQ(rec.seen(), (std::vector<Seen>{{10, ""}, {30, "slow"}}));

  // Closing right after a report passes it on at once, then closes the target.
  clock.BlockUntil(1);
  ASSERT_OK(s->Send(MakeReport(50)));
  s->Close();
  // No WaitForCount comes before these checks, so Close is expected to return only after the
  // target has recorded 50 and been closed.
  EXPECT_EQ(rec.seen(), (std::vector<Seen>{{10, ""}, {30, "slow"}, {50, ""}}));
  EXPECT_TRUE(rec.closed());
}

TEST(Scaler, FoldsSubStepsIntoWeightedShares) {
  struct Case {
    std::string name;
    std::vector<float> factors;
    std::vector<std::vector<float>> reports;  // per sub-step, sent one sub-step after another
    std::vector<float> want;
  };
  // Traced for ninety-ten: 50 gives 50 x 0.9 = 45, and 80 gives (80 - 50) x 0.9 + 45 = 72. Closing
  // below 100 adds (100 - 80) x 0.9 + 72 = 90, and then 100 x 0.1 + 90 = 100.
  const std::vector<Case> cases = {
      {"halves", {0.5, 0.5}, {{100}, {50}}, {50, 75, 100}},
      {"ninety-ten", {0.9, 0.1}, {{50, 80}, {100}}, {45, 72, 90, 100}},
      {"silent sub-step still counts", {0.5, 0.5}, {{}, {100}}, {50, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::unique_ptr<Scaler> scaler = NewScaler(*rec.sinker());
    for (size_t i = 0; i < c.factors.size(); ++i) {
      StreamPtr sub = scaler->Scale(c.factors[i])->Sink();
      for (float p : c.reports[i]) ASSERT_FALSE(sub->Send(MakeReport(p)));
      sub->Close();
    }
    scaler->Close();
    std::vector<float> got;
    for (const Seen& s : rec.seen()) got.push_back(s.p);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(rec.closed());
  }
}

TEST(Scaler, ErrorsAndDetailsTravelWithScaledReports) {
  static const core::ContextKey<std::string> kKey;
  Recorder rec;
  std::unique_ptr<Scaler> scaler = NewScaler(*rec.sinker());
  ReportPtr got;
  // This sink keeps the whole last report, because Recorder keeps only the percentage and error
  // text and would lose the details.
  SinkerPtr direct = MakeSinkFunc([&] {
    return Stream::Start([&](ReportQueue& in) {
      for (auto next = in.Pop({}); next.ok(); next = in.Pop({})) got = *next;
    });
  });
  std::unique_ptr<Scaler> s2 = NewScaler(*direct);
  StreamPtr sub = s2->Scale(1)->Sink();
  core::Context ctx = core::WithValue(core::Context::Background(), kKey, std::string("42 MiB"));
  // ScaledReport takes its error and context from the inner report, so both reach the target;
  // since the last report is 100, no closing report is added.
  ASSERT_OK(sub->Send(MakeReport(100, core::New("bad"), ctx)));
  sub->Close();
  s2->Close();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Error().text(), "bad");
  EXPECT_EQ(GetDetails(*got, kKey), "42 MiB");
  scaler->Close();
}

TEST(Discarder, DrainsAndJoins) {
  const int before = tmtest::ThreadCount();
  {
    StreamPtr s = Discarder()->Sink();
    // Eleven reports are sent, 0 to 100. The thread count is expected back at its start, so
    // destroying the stream must join its worker.
    for (int i = 0; i <= 100; i += 10) ASSERT_FALSE(s->Send(MakeReport(static_cast<float>(i))));
  }
  EXPECT_EQ(tmtest::ThreadCount(), before);
}

// A process at its thread limit: a stream whose worker is refused takes no report, and its
// consumer still sees its stream closed, at Close on the closer's thread; a scaler whose
// merger is refused closes its target without hanging, its sub-steps' reports dropped.
TEST(Stream, ARefusedWorkerDropsReportsButStillEnds) {
  Recorder rec;
  Recorder root;
  {
    // The limit equals the number of threads now running, so every thread started inside this
    // block is refused.
    syncx::ThreadLimit limit(syncx::RunningThreads());
    StreamPtr s = rec.sinker()->Sink();
    EXPECT_THAT(s->Send(MakeReport(50)), tmtest::ErrorIs(chanx::kClosed));
    EXPECT_FALSE(rec.closed());
    s->Close();
    EXPECT_TRUE(rec.closed());
    EXPECT_TRUE(rec.seen().empty());

    std::unique_ptr<Scaler> scaler = NewScaler(*root.sinker());
    StreamPtr sub = scaler->Scale(1)->Sink();
    ignoring::Drop(sub->Send(MakeReport(50)), "refused: nothing takes it");
    sub->Close();
    scaler->Close();
    EXPECT_GT(syncx::ThreadLimit::Refused(), 0);
  }
  EXPECT_TRUE(root.closed());
  EXPECT_TRUE(root.seen().empty());
}

TEST(GetDetails, AbsentDetails) {
  static const core::ContextKey<int> kKey;
  // A StaticReport without a context uses the background context, which holds no value under kKey.
  EXPECT_FALSE(GetDetails(StaticReport(5), kKey));
}

}  // namespace
}  // namespace progress
