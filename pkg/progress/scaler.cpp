#include "pkg/progress/scaler.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/ignoring/ignoring.h"
#include "pkg/syncx/thread.h"

namespace progress {

namespace {

// A sub-step's report placed in the overall progress: (inner - up) x factor + p.
class ScaledReport final : public Report {
 public:
  ScaledReport(ReportPtr inner, float up, float factor)
      : inner_(std::move(inner)), up_(up), factor_(factor) {}

  core::Error Error() const override { return inner_->Error(); }
  float Percentage() const override { return (inner_->Percentage() - up_) * factor_ + p_; }
  core::Context context() const override { return inner_->context(); }

  // Set by the merge worker before the report is passed on.
  void set_base(float p) { p_ = p; }

 private:
  ReportPtr inner_;
  float p_ = 0;
  float up_;
  float factor_;
};

using MergeQueue = chanx::Chan<std::shared_ptr<ScaledReport>>;

// Shared by the scaler and the workers of its sub-streams, which may outlive Scale's caller.
struct Shared {
  MergeQueue merge{0};
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;  // sub-streams not yet closed
};

class DefaultScaler final : public Scaler {
 public:
  explicit DefaultScaler(const Sinker& target)
      : shared_(std::make_shared<Shared>()), out_(target.Sink()) {
    auto merger = syncx::StartThread([shared = shared_, out = out_.get()] {
      float base = 0;
      for (;;) {
        core::Result<std::shared_ptr<ScaledReport>> next =
            shared->merge.Pop(core::Context::Background());
        if (!next.ok()) return;
        std::shared_ptr<ScaledReport> r = std::move(*next);
        r->set_base(base);
        base = r->Percentage();
        ignoring::Drop(out->Send(std::move(r)), "a closed output takes no more reports");
      }
    });
    if (merger.ok()) {
      merger_ = std::move(*merger);
    } else {
      // Refused by the system: the sub-steps' reports are dropped (their sends fail at once),
      // and the target sees only its stream closed.
      shared_->merge.Close();
    }
  }

  ~DefaultScaler() override { Close(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return shared_->open == 0; });
    }
    shared_->merge.Close();
    if (merger_.joinable()) merger_.join();
    out_->Close();
  }

  SinkerPtr Scale(float factor) override {
    return MakeSinkFunc([shared = shared_, factor] {
      {
        std::lock_guard lock(shared->mu);
        ++shared->open;
      }
      return Stream::Start([shared, factor](ReportQueue& in) {
        const core::Context background = core::Context::Background();
        float last = 0;
        for (;;) {
          core::Result<ReportPtr> next = in.Pop(background);
          if (!next.ok()) break;
          ReportPtr r = std::move(*next);
          const float p = r->Percentage();
          ignoring::Drop(
              shared->merge.Push(background, std::make_shared<ScaledReport>(r, last, factor)),
              "the merge queue is closed only after the last report");
          last = p;
        }
        if (last < 100) {
          ignoring::Drop(shared->merge.Push(background, std::make_shared<ScaledReport>(
                                                            MakeReport(100), last, factor)),
                         "the merge queue is closed only after the last report");
        }
        std::lock_guard lock(shared->mu);
        --shared->open;
        shared->cv.notify_all();
      });
    });
  }

 private:
  std::shared_ptr<Shared> shared_;
  StreamPtr out_;
  std::thread merger_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Scaler> NewScaler(const Sinker& target) {
  return std::make_unique<DefaultScaler>(target);
}

}  // namespace progress
