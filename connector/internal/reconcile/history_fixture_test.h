// A fresh, migrated database per test with the reconcile history over it.
#pragma once

#include <memory>

#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/history.h"
#include "testing/pg/temp_database.h"

namespace reconcile {
namespace testing {

class HistoryTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    tmtest::PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    history_ = NewHistoryRepo(Borrowed<database::Database>(Database()));
  }
  HistoryRepo& history() { return *history_; }

 private:
  std::shared_ptr<HistoryRepo> history_;
};

}  // namespace testing
}  // namespace reconcile
