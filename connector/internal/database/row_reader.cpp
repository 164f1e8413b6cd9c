#include "connector/internal/database/row_reader.h"

#include <fmt/format.h>

#include <charconv>

namespace database {

RowReader::RowReader(const Row& row, std::string_view record)
    : row_(row), record_(record), used_(static_cast<size_t>(row.Columns()), false) {}

bool RowReader::Take(std::string_view column, std::optional<std::string_view>& value) {
  if (err_) return false;
  int col = next_ < row_.Columns() && row_.ColumnName(next_) == column ? next_ : row_.Find(column);
  if (col < 0) {
    err_ = core::New(fmt::format("missing column {} for {}", column, record_));
    return false;
  }
  used_[static_cast<size_t>(col)] = true;
  next_ = col + 1;
  value = row_.Value(col);
  return true;
}

void RowReader::Fail(std::string_view column, std::string_view why) {
  if (!err_) err_ = core::New(fmt::format("failed to read column {}: {}", column, why));
}

void RowReader::Text(std::string_view column, std::string& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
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
  auto r = std::from_chars(v->data(), v->data() + v->size(), out);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) {
    Fail(column, fmt::format("invalid integer {}", *v));
  }
}

void RowReader::Bool(std::string_view column, bool& out) {
  std::optional<std::string_view> v;
  if (!Take(column, v)) return;
  if (!v) return Fail(column, "converting NULL to bool is unsupported");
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

core::Error RowReader::Finish() {
  if (err_) return err_;
  for (size_t i = 0; i < used_.size(); ++i) {
    if (!used_[i]) {
      return core::New(fmt::format("missing destination name {} in {}",
                                   row_.ColumnName(static_cast<int>(i)), record_));
    }
  }
  return {};
}

}  // namespace database
