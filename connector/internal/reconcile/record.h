// MakeResult: a reconciler's result record (a struct with a jsonrec field table) as the engine's
// type-erased Record. A record type with `bool Incomplete() const` reports leftover work
// through it. Include this header in the .cpp of a reconciler: it brings in the full JSON
// library.
//
//   struct MyResult {
//     int healed = 0;
//     std::vector<reconcile::RegistrationReconcileFailure> failures;
//     bool Incomplete() const { return !failures.empty(); }
//   };
//   return {reconcile::MakeResult(std::move(r)), {}};
//   ...
//   const MyResult* r = reconcile::ResultAs<MyResult>(step.result);  // nullptr: another type
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "connector/internal/reconcile/reconciler.h"
#include "pkg/jsonrec/record.h"

namespace reconcile {

template <jsonrec::Record T>
class RecordOf : public Record {
 public:
  explicit RecordOf(T value) : value_(std::move(value)) {}
  nlohmann::ordered_json Json() const override { return jsonrec::Encode(value_); }
  const T& value() const { return value_; }

 private:
  T value_;
};

template <jsonrec::Record T>
class IncompleteRecordOf final : public RecordOf<T>, public IncompleteResult {
 public:
  using RecordOf<T>::RecordOf;
  bool Incomplete() const override { return this->value().Incomplete(); }
};

template <jsonrec::Record T>
std::shared_ptr<const Record> MakeResult(T value) {
  if constexpr (requires(const T& t) {
                  { t.Incomplete() } -> std::convertible_to<bool>;
                }) {
    return std::make_shared<const IncompleteRecordOf<T>>(std::move(value));
  } else {
    return std::make_shared<const RecordOf<T>>(std::move(value));
  }
}

// The record made by MakeResult<T>, or nullptr when `result` is absent or of another type.
template <jsonrec::Record T>
const T* ResultAs(const std::shared_ptr<const Record>& result) {
  auto* r = dynamic_cast<const RecordOf<T>*>(result.get());
  return r == nullptr ? nullptr : &r->value();
}

}  // namespace reconcile
