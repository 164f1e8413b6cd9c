#include "connector/internal/unit/ctrlapiunit/controller/flow_record.h"

#include <chrono>
#include <optional>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/registrations.h"
#include "connector/internal/logic/registration.h"
#include "pkg/logcore/context.h"
#include "pkg/repeatx/delay.h"

namespace controller {

namespace {

using namespace std::chrono_literals;

// The waits between two tries while the database does not answer.
constexpr clocking::Duration kRecordRetryFirst = 250ms;
constexpr clocking::Duration kRecordRetryMost = 5s;

// The row as read back: none when it is gone.
using readRow = std::optional<logic::Registration>;

// Reads the row until the database answers or `ctx` ends (an error then); the first read is at
// once, each later one after the next wait of `backoff`. A failing read is logged once.
core::Result<readRow> ReadRowBack(const core::Context& ctx, clocking::Clock* clock,
                                  logic::Registrations& regs, const uuidx::UUID& row,
                                  const uuidx::UUID& made, const repeatx::Backoff& backoff) {
  bool told = false;
  for (;;) {
    auto got = regs.Get(ctx, row);
    if (got.ok()) return readRow(std::move(*got));
    if (core::Is(got.error(), logic::kRegistrationNotFound)) return readRow();
    if (ctx.Err()) return got.error();
    if (!told) {
      told = true;
      logcore::FromContext(ctx).Warn(
          "cannot read the registration back to learn whether it names the cloud's registration; "
          "asking again",
          {logcore::Str("registration-id", row.String()),
           logcore::Str("zvms-registration-id", made.String()), logcore::Err(got.error())});
    }
    if (clock->Sleep(ctx, backoff())) return got.error();
  }
}

}  // namespace

flowRecord recordCloudRegistration(const core::Context& ctx, clocking::Clock* clock,
                                   database::Database& db, logic::Registrations& regs,
                                   const uuidx::UUID& row, const cloudRegistration& made) {
  const repeatx::Backoff backoff =
      repeatx::ExponentialBackoff(kRecordRetryFirst, kRecordRetryMost, 2, 0.2);
  for (;;) {
    core::Error err = db.WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
      return db.Registrations().RecordFlowRegistration(c, ex, row, made.id, made.client_id,
                                                       made.client_secret, made.partner_id,
                                                       made.partner_name);
    });
    if (!err) return {rowNaming::kNames, {}};
    // Refused or matched no configuring row, or its commit went unacknowledged: only the row
    // tells which.
    auto seen = ReadRowBack(ctx, clock, regs, row, made.id, backoff);
    if (!seen.ok()) return {rowNaming::kCannotTell, err};
    if (seen->has_value() && (*seen)->rmx_registration_uuid == made.id) {
      return {rowNaming::kNames, {}};
    }
    // Still configuring: the record never reached the row, which is still the flow's own. Tried
    // again only when the database was out of reach; a refusal would be refused again.
    const bool configuring =
        seen->has_value() && (*seen)->status == logic::RegistrationStatus::kConfiguring;
    if (!configuring || !database::IsUnreachable(err)) return {rowNaming::kDoesNotName, err};
    // Ended before the next try: the last one's commit may still land after that read.
    if (clock->Sleep(ctx, backoff())) return {rowNaming::kCannotTell, err};
  }
}

}  // namespace controller
