// Fills a row record from a Row by column name. Every column of the row must be read: a
// column that the record does not know fails the read, so a record and its table cannot
// drift apart unnoticed. The first failure is kept and returned by Finish().
#pragma once

#include <cstddef>
#include <cstdint>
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

// Where the columns a record reads are in one result, learnt from its first row: the rows after
// it are read by index, without asking the result for column names. A plan serves the rows of
// one result (they have the same columns) read by one record's scan; a column taken out of
// the learnt order is looked up by name as without a plan.
class ColumnPlan {
 private:
  friend class RowReader;
  struct Step {
    std::string_view name;  // the result's own text of the column's name
    int col;
  };
  std::vector<Step> steps_;
  bool learnt_ = false;
};

class RowReader {
 public:
  // `record` names the record in messages ("database.Registration"; a text that outlives the
  // reader). With `plan`, the columns are found as it says, or it is learnt from this row.
  RowReader(const Row& row, std::string_view record, ColumnPlan* plan = nullptr);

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
  // A column the record leaves unread on purpose: it counts as read, its value is not looked at.
  void Skip(std::string_view column);

  core::Error Finish();

 private:
  // The column's index, noted as read; sets the error and returns -1 when it is missing.
  int Mark(std::string_view column);
  // The column's value; sets the error and returns false when the column is missing.
  bool Take(std::string_view column, std::optional<std::string_view>& value);
  void Fail(std::string_view column, std::string_view why);

  bool Used(int col) const;

  const Row& row_;
  std::string_view record_;
  int columns_;
  // The columns read: a bit each for a result of up to 64 columns, else the vector.
  uint64_t used_bits_ = 0;
  std::vector<bool> used_;
  // Where the next column is looked for first: records read their columns in the table's
  // order, so the search by name is rarely needed.
  int next_ = 0;
  ColumnPlan* plan_;
  // The number of columns taken so far: the plan's step the next take looks at.
  size_t taken_ = 0;
  core::Error err_;
};

}  // namespace database
