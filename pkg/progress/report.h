// Progress reports: a percentage, the error of the step (or none) and a context that may carry
// typed details.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace progress {

class Report {
 public:
  virtual ~Report() = default;
  virtual core::Error Error() const = 0;
  // 0 to 100.
  virtual float Percentage() const = 0;
  // Where the details of the report are stored.
  virtual core::Context context() const = 0;
};

using ReportPtr = std::shared_ptr<const Report>;

class StaticReport final : public Report {
 public:
  explicit StaticReport(float percentage, core::Error err = {},
                        std::optional<core::Context> ctx = {})
      : p(percentage), e(std::move(err)), ctx_(std::move(ctx)) {}

  core::Error Error() const override { return e; }
  float Percentage() const override { return p; }
  // The given context, or the background context when none was given.
  core::Context context() const override { return ctx_ ? *ctx_ : core::Context::Background(); }

  float p;
  core::Error e;

 private:
  std::optional<core::Context> ctx_;
};

inline ReportPtr MakeReport(float p, core::Error e = {}, std::optional<core::Context> ctx = {}) {
  return std::make_shared<const StaticReport>(p, std::move(e), std::move(ctx));
}

// A report with the percentage of `newer` and its error, or the error of `pending` when
// `newer` has none. The details of both are dropped.
ReportPtr UpdateReport(const Report& pending, const Report& newer);

// The details of type T stored under `key` in the report's context.
template <class T>
std::optional<T> GetDetails(const Report& report, const core::ContextKey<T>& key) {
  core::Context ctx = report.context();
  const T* value = ctx.Value(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// The error of a step that raised a fault: "panic: <value>".
core::Error PanicError(std::string value);

}  // namespace progress
