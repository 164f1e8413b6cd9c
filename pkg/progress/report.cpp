/*
 * Merges a pending report with a newer one, and wraps a fault's value as an error reading "panic:
 * <value>".
 */
#include "pkg/progress/report.h"

#include <utility>

namespace progress {

ReportPtr UpdateReport(const Report& pending, const Report& newer) {
  core::Error err = newer.Error();
  // An unset core::Error tests false, so the newer error wins only when it is set.
  if (!err) err = pending.Error();
  return MakeReport(newer.Percentage(), std::move(err));
}

namespace {

class PanicNode final : public core::ErrorNode {
 public:
  explicit PanicNode(std::string value) : value_(std::move(value)) {}
  std::string Text() const override { return "panic: " + value_; }

 private:
  std::string value_;
};

}  // namespace

core::Error PanicError(std::string value) { return core::Make<PanicNode>(std::move(value)); }

}  // namespace progress
