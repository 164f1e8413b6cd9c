// The record of what the cloud made for a code flow, in the flow's row, and what the flow knows
// of it afterwards. A record whose commit was not acknowledged (the connection broke at that
// moment) may have been made all the same: the flow then reads its row back to learn whether it
// names the registration, and while the database does not answer it asks again, after a growing
// jittered wait, for as long as its context allows. Only a registration the row is known not to
// name may be withdrawn; one the flow cannot tell about is left at the cloud.
#pragma once

#include <string>

#include "connector/internal/database/database.h"
#include "connector/internal/logic/model.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/secret.h"
#include "pkg/uuidx/uuid.h"

namespace controller {

// What the cloud made for the flow's row, as the row records it.
struct cloudRegistration {
  uuidx::UUID id;
  std::string client_id;
  core::Secret client_secret;
  uuidx::UUID partner_id;
  std::string partner_name;
};

// Whether the flow's row names the registration the cloud made.
enum class rowNaming {
  kNames,        // read back or written: the row names it
  kDoesNotName,  // known: the row does not (never recorded, failed, deleted, refused)
  kCannotTell,   // the database did not answer before the context ended
};

struct flowRecord {
  rowNaming naming = rowNaming::kCannotTell;
  core::Error err;  // why the record did not go through (none when the row names it)
};

// Records `made` in the flow's row `row` (a conditional write: only while it is configuring) on
// `ctx`, and settles a record whose outcome is unknown by reading the row back (see above). A row
// read back still configuring without it never took the record, and is recorded again: it is
// still the flow's own. Waits between tries run on `clock`.
flowRecord recordCloudRegistration(const core::Context& ctx, clocking::Clock* clock,
                                   database::Database& db, logic::Registrations& regs,
                                   const uuidx::UUID& row, const cloudRegistration& made);

}  // namespace controller
