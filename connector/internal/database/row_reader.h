// Fills a row record from a Row by column name. Every column of the row must be read: a
// column that the record does not know fails the read, so a record and its table cannot
// drift apart unnoticed. The first failure is kept and returned by Finish().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/database/pgtime.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/error.h"
#include "pkg/uuidx/uuid.h"

namespace database {

class RowReader {
 public:
  // `record` names the record in messages ("database.Registration").
  RowReader(const Row& row, std::string_view record);

  void Text(std::string_view column, std::string& out);
  void OptText(std::string_view column, std::optional<std::string>& out);
  void Int64(std::string_view column, int64_t& out);
  void Bool(std::string_view column, bool& out);
  // NULL and the empty text read as the nil UUID.
  void Uuid(std::string_view column, uuidx::UUID& out);
  void OptUuid(std::string_view column, std::optional<uuidx::UUID>& out);
  void Time(std::string_view column, TimePoint& out);
  void OptTime(std::string_view column, std::optional<TimePoint>& out);
  // A column with a conversion of its own; `read` gets the text or nullopt for NULL.
  void Custom(std::string_view column,
              const std::function<core::Error(std::optional<std::string_view>)>& read);

  core::Error Finish();

 private:
  // The column's value; sets the error and returns false when the column is missing.
  bool Take(std::string_view column, std::optional<std::string_view>& value);
  void Fail(std::string_view column, std::string_view why);

  const Row& row_;
  std::string record_;
  std::vector<bool> used_;
  // Where the next column is looked for first: records read their columns in the table's
  // order, so the search by name is rarely needed.
  int next_ = 0;
  core::Error err_;
};

}  // namespace database
