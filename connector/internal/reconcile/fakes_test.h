// Test doubles of the reconcile engine: a reconciler whose pass is a function of the test, and
// a result record that can report leftover work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connector/internal/database/database.h"
#include "connector/internal/reconcile/reconciler.h"
#include "connector/internal/reconcile/registration_reconcile.h"
#include "pkg/jsonrec/field.h"

namespace reconcile {
namespace testing {

// The store of a test fixture as the engine holds it: borrowed, the fixture owns it.
template <class T>
std::shared_ptr<T> Borrowed(T& owned) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &owned);
}

// A result record with one count and the failures that make it incomplete.
struct CountResult {
  int healed = 0;
  std::vector<RegistrationReconcileFailure> failures;
  bool Incomplete() const { return !failures.empty(); }
};

constexpr auto JsonFields(jsonrec::Tag<CountResult>) {
  return jsonrec::Fields(jsonrec::Required("healed", &CountResult::healed),
                         jsonrec::OmitEmpty("failures", &CountResult::failures));
}

// A record without an Incomplete method: always complete.
struct PlainResult {
  std::string note;
};

constexpr auto JsonFields(jsonrec::Tag<PlainResult>) {
  return jsonrec::Fields(jsonrec::Required("note", &PlainResult::note));
}

class FakeReconciler final : public Reconciler {
 public:
  using Pass = std::function<Outcome(const core::Context&)>;

  FakeReconciler(std::string name, Pass pass) : name_(std::move(name)), pass_(std::move(pass)) {}

  std::string Description() const override { return "fake " + name_; }
  std::string Name() const override { return name_; }
  Outcome Run(const core::Context& ctx) const override {
    ++calls_;
    return pass_(ctx);
  }
  int calls() const { return calls_.load(); }

 private:
  std::string name_;
  Pass pass_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace testing
}  // namespace reconcile
