/*
 * Fills a record's fields from one result row. Each typed reader calls Take, which uses Mark to
 * resolve the column's index, note it as read and hand back the raw text or nullopt for NULL. The
 * first failure is stored in err_, and after it every later read does nothing. Finish returns that
 * failure, or checks that every result column was read. Only when both pass does it mark a plan as
 * learnt, so later rows of the result skip name lookups. An unlearnt plan is cleared when a reader
 * is built and refilled step by step in Mark.
 */
#include "connector/internal/database/row_reader.h"

#include <fmt/format.h>

#include <charconv>

namespace database {

namespace {

// The width of the used_bits_ mask. Results with more columns use the vector instead.
constexpr int kBits = 64;

}  // namespace

RowReader::RowReader(const Row& row, std::string_view record, ColumnPlan* plan)
    : row_(row), record_(record), columns_(row.Columns()), plan_(plan) {
  // The vector is allocated only when the mask is too narrow, so most rows allocate nothing.
  if (columns_ > kBits) used_.assign(static_cast<size_t>(columns_), false);
  // A plan is learnt from a row read whole; what a failed row left of it is forgotten.
  if (plan_ != nullptr && !plan_->learnt_) plan_->steps_.clear();
}

int RowReader::Mark(std::string_view column) {
  // After a failure, no more columns are resolved and outputs stay untouched.
  if (err_) return -1;
  int col = -1;
  // A learnt step is used only when it is at the same position and has the same name. A record
  // that reads columns in a different order falls back to the search by name.
  if (plan_ != nullptr && plan_->learnt_ && taken_ < plan_->steps_.size() &&
      plan_->steps_[taken_].name == column) {
    col = plan_->steps_[taken_].col;
  } else {
    // For example, with columns id, tenant_uuid, ... and id read at 0, next_ is 1, so tenant_uuid
    // is found at index 1 without calling Find.
    col = next_ < columns_ && row_.ColumnName(next_) == column ? next_ : row_.Find(column);
    if (col < 0) {
      err_ = core::New(fmt::format("missing column {} for {}", column, record_));
      return -1;
    }
    // The step keeps the result's own name text, which stays valid only while that result lives.
    if (plan_ != nullptr && !plan_->learnt_) plan_->steps_.push_back({row_.ColumnName(col), col});
  }
  ++taken_;
  if (columns_ > kBits) {
    used_[static_cast<size_t>(col)] = true;
  } else {
    // Column 3, for instance, sets bit 8 (0b1000).
    used_bits_ |= uint64_t{1} << col;
  }
  // The next guess always follows the last column found, even one found by name.
  next_ = col + 1;
  return col;
}

bool RowReader::Take(std::string_view column, std::optional<std::string_view>& value) {
  const int col = Mark(column);
  if (col < 0) return false;
  value = row_.Value(col);
  return true;
}

bool RowReader::Used(int col) const {
  if (columns_ > kBits) return used_[static_cast<size_t>(col)];
  return (used_bits_ >> col & 1) != 0;
}

void RowReader::Fail(std::string_view column, std::string_view why) {
  if (!err_) err_ = core::New(fmt::format("failed to read column {}: {}", column, why));
}

void RowReader::Text(std::string_view column, std::string& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  // NULL fails for a non-optional string, and out keeps its old value.
  if (!v) return Fail(column, "converting NULL to string is unsupported");
  out.assign(*v);
}

void RowReader::OptText(std::string_view column, std::optional<std::string>& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (v) {
    out.emplace(*v);
  } else {
    out.reset();
  }
}

void RowReader::Int64(std::string_view column, int64_t& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (!v) return Fail(column, "converting NULL to int64 is unsupported");
  // The whole text must parse. "12x", an empty text and a value outside int64 all fail.
  auto r = std::from_chars(v->data(), v->data() + v->size(), out);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
    Fail(column, fmt::format("invalid integer {}", *v));
  }
}

void RowReader::Bool(std::string_view column, bool& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (!v) return Fail(column, "converting NULL to bool is unsupported");
  // Only PostgreSQL's text forms "t" and "f" are accepted.
  if (*v == "t") {
    out = true;
  } else if (*v == "f") {
    out = false;
  } else {
    Fail(column, fmt::format("invalid boolean {}", *v));
  }
}

void RowReader::Uuid(std::string_view column, uuidx::UUID& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (!v || v->empty()) {
    out = uuidx::UUID();
    return;
  }
  auto u = uuidx::UUID::Parse(*v);
  if (!u) return Fail(column, fmt::format("invalid UUID {}", *v));
  out = *u;
}

void RowReader::OptUuid(std::string_view column, std::optional<uuidx::UUID>& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (!v) {
    out.reset();
    return;
  }
  // Unlike Uuid, an empty text is not read as nil here; it goes to Parse.
  auto u = uuidx::UUID::Parse(*v);
  if (!u) return Fail(column, fmt::format("invalid UUID {}", *v));
  out = *u;
}

void RowReader::Time(std::string_view column, TimePoint& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (!v) return Fail(column, "converting NULL to time is unsupported");
  auto t = ParseTimestamp(*v);
  if (!t) return Fail(column, fmt::format("invalid timestamp {}", *v));
  out = *t;
}

void RowReader::OptTime(std::string_view column, std::optional<TimePoint>& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (!v) {
    out.reset();
    return;
  }
  auto t = ParseTimestamp(*v);
  if (!t) return Fail(column, fmt::format("invalid timestamp {}", *v));
  out = *t;
}

void RowReader::Custom(std::string_view column,
                       const std::function<core::Error(std::optional<std::string_view>)>& read) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (core::Error e = read(v)) {
    if (!err_) err_ = e;
  }
}

// Marking the column is enough for Finish to count it as read.
void RowReader::Skip(std::string_view column) { Mark(column); }

core::Error RowReader::Finish() {
  if (err_) return err_;
  // The fast path compares the mask with all low bits set: 5 columns give 0b11111 (31). For 64
  // columns ~0 is used, because shifting 1 by 64 is undefined.
  const bool all = columns_ <= kBits &&
                   used_bits_ == (columns_ == kBits ? ~uint64_t{0} : (uint64_t{1} << columns_) - 1);
  // The slow path runs for wide results or when the mask has a gap. It names the first unread
  // column.
  for (int i = 0; !all && i < columns_; ++i) {
    if (!Used(i)) {
      return core::New(
          fmt::format("missing destination name {} in {}", row_.ColumnName(i), record_));
    }
  }
  // A row read whole: the rows after it are read in the same way.
  if (plan_ != nullptr) plan_->learnt_ = true;
  return {};
}

}  // namespace database
