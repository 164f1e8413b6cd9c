/*
 * Implements the registration model over a shared database pool; model hands out a new
 * registrations object on each call, each with its own transaction manager and repositories.
 * Writes run inside WithTx or WithTxOpts and lock rows through the repository's ForUpdate reads,
 * while the readers run single statements on the pool. Repository not-found errors are mapped to
 * the logic layer's sentinels, and unique-index refusals are mapped to operator-facing errors. A
 * deletion is either one transaction (Delete) or two, BeginDeletion then FinishDeletion, with the
 * withdrawal in between and no lock held. The base-class defaults at the end derive the
 * secret-free listings and the trust fingerprint from List and ListByStatus.
 */
#include "connector/internal/logic/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "connector/internal/database/errors.h"
#include "connector/internal/database/repository/tenants.h"
#include "connector/internal/database/sentinels.h"

namespace logic {

namespace {

using database::Executor;

// The refusal of a registrations' unique index, in the operator's words: the server's text
// (its SQL and SQLSTATE) is no answer. None for any other failure.
core::Error CreateConflict(const core::Error& err) {
  // 23505 is the PostgreSQL SQLSTATE for a unique violation; any other state leaves the error for
  // the caller to report.
  if (!database::HasSQLState(err, "23505")) return {};
  const auto* pg = core::As<database::PgError>(err);
  if (pg == nullptr) return {};
  // The constraint names must match the schema's index names exactly; a unique violation on any
  // other index also returns none, so the raw error is reported.
  if (pg->Constraint() == "ux_registrations_single_pending_or_configuring") {
    return kRegistrationInCodeFlow;
  }
  if (pg->Constraint() == "ux_registrations_dc_url") return kDatacenterRegistered;
  return {};
}

// The steps of a deletion see what other transactions committed before each of their
// statements, whatever isolation the daemon is configured with: a tenant row that waited for the
// registration's lock is seen once it was committed.
constexpr database::TxOptions kReadCommitted{2, false};

// Each instance owns its own TxManager and repositories; model creates a new one for each
// Registrations() call, so this state is not shared between callers.
class registrations final : public logic::Registrations {  // NOLINT: named as the model's own
 public:
  registrations(database::TxManager tx, database::SecretKeys keys)
      : tx_(std::move(tx)), repo_(std::move(keys)) {}

  core::Result<Registration> Create(const core::Context& ctx,
                                    const RegistrationParams& params) override {
    // The row is filled in before the transaction, so the returned registration, built from it,
    // carries the generated UUID without the row being read back.
    database::Registration row;
    row.uuid = uuidx::UUID::NewV4();
    row.registered_name = params.registration_name;
    row.datacenter_url = params.datacenter_url;
    row.self_service_panel_url = params.self_service_panel_url;
    row.status = database::RegistrationStatus::kPending;
    row.health = database::RegistrationHealth::kHealthy;
    core::Error err = tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) -> core::Error {
      auto primaries = repo_.ListByRegistrationType(c, ex, database::RegistrationType::kPrimary);
      if (!primaries.ok()) return core::Wrap(primaries.error(), "failed to list registrations");
      // Two or more primaries is a state no creation can resolve, so Create refuses instead of
      // picking one of them.
      if (primaries->size() > 1) {
        return core::New(
            "unexpected state, more than one registration found, please remove all "
            "registrations");
      }
      // The first registration becomes the primary; every later one becomes a secondary of the
      // single existing primary.
      if (primaries->empty()) {
        row.type = database::RegistrationType::kPrimary;
        return core::Wrap(repo_.Create(c, ex, row), "failed to create primary registration");
      }
      // The primary stays locked until this row is in: a deletion of it either waits and then
      // sees the new secondary (and refuses), or has marked the primary unregistered first (and
      // this creation refuses).
      auto primary = lockRow(c, ex, primaries->front().uuid);
      if (!primary.ok()) {
        // A primary that vanished between the listing and the lock was removed by a deletion, and
        // gets the same refusal as an unregistered primary.
        if (core::Is(primary.error(), kRegistrationNotFound)) return kPrimaryBeingDeleted;
        return core::Wrap(primary.error(), "failed to list registrations");
      }
      if (primary->status == database::RegistrationStatus::kUnregistered) {
        return kPrimaryBeingDeleted;
      }
      row.type = database::RegistrationType::kSecondary;
      return core::Wrap(repo_.Create(c, ex, row), "failed to create secondary registration");
    });
    // The conflict check comes first because a unique violation is also a set err; the generic
    // check after it would report the server's text instead.
    if (core::Error conflict = CreateConflict(err)) return conflict;
    if (err) return err;
    return FromDatabase(row);
  }

  core::Error Delete(const core::Context& ctx, const uuidx::UUID& uuid) override {
    // Runs under the daemon's default transaction options, unlike the two deletion steps, and has
    // neither a check nor a withdrawal stage.
    return tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) -> core::Error {
      return deleteRow(c, ex, uuid);
    });
  }

  core::Result<DeletionStep> BeginDeletion(const core::Context& ctx, const uuidx::UUID& uuid,
                                           const DeletionCheck& check) override {
    // This default only survives a failed transaction, whose step is discarded; on success the
    // step is always what check returned.
    DeletionStep step = DeletionStep::kRemove;
    core::Error err = tx_.WithTxOpts(
        ctx, kReadCommitted, [&](const core::Context& c, Executor& ex) -> core::Error {
          auto locked = lockRow(c, ex, uuid);
          if (!locked.ok()) return locked.error();
          if (locked->type == database::RegistrationType::kPrimary) {
            // Checked only after the row lock is held, so a Create that must lock this primary
            // waits for this transaction to end.
            if (core::Error err = refuseSecondaries(c, ex)) return err;
          }
          auto tenants = lockTenants(c, ex, locked->id);
          if (!tenants.ok()) return tenants.error();
          // check sees the row and its tenants as locked, so nothing it decides on can change
          // before the step is applied. Example: check returns kWithdraw for a registered row,
          // which is then marked unregistered, and kWithdraw is returned.
          auto decided = check(FromDatabase(*locked), *tenants);
          if (!decided.ok()) return decided.error();
          step = *decided;
          if (step == DeletionStep::kRemove) return removeRow(c, ex, uuid);
          // An already unregistered row, as when a deletion is begun again, is left untouched
          // instead of being rewritten.
          if (locked->status == database::RegistrationStatus::kUnregistered) return {};
          return core::Wrap(
              repo_.UpdateStatusByID(c, ex, uuid, database::RegistrationStatus::kUnregistered),
              "failed to mark the registration unregistered");
        });
    if (err) return err;
    return step;
  }

  core::Result<std::vector<database::Tenant>> FinishDeletion(const core::Context& ctx,
                                                             const uuidx::UUID& uuid) override {
    std::vector<database::Tenant> tenants;
    core::Error err = tx_.WithTxOpts(
        ctx, kReadCommitted, [&](const core::Context& c, Executor& ex) -> core::Error {
          auto locked = lockRow(c, ex, uuid);
          if (!locked.ok()) return locked.error();
          // The status is read under the lock, so a row in any status other than unregistered is
          // kept, with its tenants, and reported.
          if (locked->status != database::RegistrationStatus::kUnregistered) {
            return core::New(fmt::format("registration {} has status {}, not unregistered",
                                         uuid.String(), locked->status.str()));
          }
          auto listed = lockTenants(c, ex, locked->id);
          if (!listed.ok()) return listed.error();
          // The tenants are taken before removeRow because their rows go with the registration's
          // and could not be read afterwards.
          tenants = std::move(*listed);
          return removeRow(c, ex, uuid);
        });
    if (err) return err;
    return tenants;
  }

  // The reads below are one statement each, run on the pool without BEGIN and COMMIT: a
  // statement sees one snapshot of its own, and the two extra round trips would double what
  // a listing over the control socket costs.
  core::Result<Registration> Get(const core::Context& ctx, const uuidx::UUID& uuid) override {
    auto row = repo_.GetByUUID(ctx, *tx_.db(), uuid);
    if (!row.ok()) {
      // database::kRegistrationNotFound becomes the logic kRegistrationNotFound, so callers
      // compare against one sentinel; any other error is wrapped.
      if (core::Is(row.error(), database::kRegistrationNotFound)) return kRegistrationNotFound;
      return core::Wrap(row.error(), "failed to get registration");
    }
    return FromDatabase(*row);
  }

  core::Result<std::vector<Registration>> List(const core::Context& ctx) override {
    // List and ListByStatus decrypt the secret columns; their WithoutSecrets counterparts leave
    // them sealed, so a secret the keys cannot decrypt fails only the decrypting readers.
    return list(ctx, database::SecretColumns::kDecrypt);
  }

  core::Result<std::vector<Registration>> ListByStatus(
      const core::Context& ctx, const std::vector<RegistrationStatus>& statuses) override {
    return listByStatus(ctx, statuses, database::SecretColumns::kDecrypt);
  }

  core::Result<std::vector<Registration>> ListWithoutSecrets(const core::Context& ctx) override {
    return list(ctx, database::SecretColumns::kLeftSealed);
  }

  core::Result<std::vector<Registration>> ListByStatusWithoutSecrets(
      const core::Context& ctx, const std::vector<RegistrationStatus>& statuses) override {
    return listByStatus(ctx, statuses, database::SecretColumns::kLeftSealed);
  }

  core::Result<std::string> TrustFingerprint(const core::Context& ctx) override {
    // Computed by the repository in the store, overriding the base default that lists the
    // registered rows.
    auto fingerprint = repo_.RegisteredTrustFingerprint(ctx, *tx_.db());
    if (!fingerprint.ok()) return core::Wrap(fingerprint.error(), "failed to list registrations");
    return fingerprint;
  }

  core::Error UpdateRMXRegistration(const core::Context& ctx, const uuidx::UUID& uuid,
                                    const uuidx::UUID& rmx_uuid, const std::string& client_id,
                                    const core::Secret& client_secret) override {
    return tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) {
      return repo_.UpdateRMXRegistrationUUIDByUUID(c, ex, uuid, rmx_uuid, client_id, client_secret);
    });
  }

  core::Error UpdateHealth(const core::Context& ctx, const uuidx::UUID& uuid,
                           const HealthStatus& health) override {
    return tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) {
      // The health is converted between the logic and database types through its string form, so
      // both must use the same spellings.
      return repo_.UpdateHealthByID(c, ex, uuid, database::RegistrationHealth(health.str()));
    });
  }

  core::Error UpdateOIDCClient(const core::Context& ctx, const uuidx::UUID& uuid,
                               const std::string& idp_id, const std::string& dc_idp_id,
                               const std::string& self_service_panel_url,
                               const std::string& oidc_client_id,
                               const core::Secret& oidc_client_secret) override {
    return tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) -> core::Error {
      // The lock check comes first in the same transaction, so this write cannot land on a row
      // that a deletion has just marked unregistered.
      if (core::Error err = lockNotBeingDeleted(c, ex, uuid)) return err;
      return repo_.UpdateOIDCByUUID(c, ex, uuid, idp_id, dc_idp_id, self_service_panel_url,
                                    oidc_client_id, oidc_client_secret);
    });
  }

  core::Error UpdateOIDCClientCredentials(const core::Context& ctx, const uuidx::UUID& uuid,
                                          const std::string& oidc_client_id,
                                          const core::Secret& oidc_client_secret) override {
    return tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) -> core::Error {
      if (core::Error err = lockNotBeingDeleted(c, ex, uuid)) return err;
      return repo_.UpdateOIDCClientByUUID(c, ex, uuid, oidc_client_id, oidc_client_secret);
    });
  }

  core::Error UpdatePartnerInfo(const core::Context& ctx, const uuidx::UUID& uuid,
                                const uuidx::UUID& partner_uuid,
                                const std::string& partner_name) override {
    return tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) {
      return repo_.UpdatePartnerInfoByUUID(c, ex, uuid, partner_uuid, partner_name);
    });
  }

  core::Error UpdateSelfServicePanelURL(const core::Context& ctx, const uuidx::UUID& uuid,
                                        const std::string& url) override {
    return tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) {
      return repo_.UpdateSelfServicePanelURLByUUID(c, ex, uuid, url);
    });
  }

  core::Error UpdateStatus(const core::Context& ctx, const uuidx::UUID& uuid,
                           const RegistrationStatus& status) override {
    core::Error err = tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) {
      return repo_.UpdateStatusByID(c, ex, uuid, database::RegistrationStatus(status.str()));
    });
    // Only the not-found error becomes the logic sentinel; every other failure is wrapped with the
    // same text.
    if (core::Is(err, database::kRegistrationNotFound)) return kRegistrationNotFound;
    return core::Wrap(err, "failed to update registration");
  }

  core::Error UpdateStatusFrom(const core::Context& ctx, const uuidx::UUID& uuid,
                               const RegistrationStatus& status,
                               const std::vector<RegistrationStatus>& from) override {
    core::Error err = tx_.WithTx(ctx, [&](const core::Context& c, Executor& ex) -> core::Error {
      // This uses the repository lock directly rather than lockRow, so a missing row reaches the
      // mapping after the transaction as database::kRegistrationNotFound.
      auto locked = repo_.GetByUUIDForUpdate(c, ex, uuid);
      if (!locked.ok()) return locked.error();
      const bool expected = std::any_of(
          from.begin(), from.end(), [&](const auto& s) { return s.str() == locked->status.str(); });
      if (!expected) {
        // An unregistered row means a deletion is under way, so it answers BeingDeleted instead of
        // the generic status error.
        if (locked->status == database::RegistrationStatus::kUnregistered) {
          return BeingDeleted(uuid);
        }
        return core::New(fmt::format("registration {} has status {} now; it is left so",
                                     uuid.String(), locked->status.str()));
      }
      return repo_.UpdateStatusByID(c, ex, uuid, database::RegistrationStatus(status.str()));
    });
    if (core::Is(err, database::kRegistrationNotFound)) return kRegistrationNotFound;
    return core::Wrap(err, "failed to update registration");
  }

 private:
  core::Result<std::vector<Registration>> list(const core::Context& ctx,
                                               database::SecretColumns secrets) {
    auto rows = repo_.List(ctx, *tx_.db(), secrets);
    if (!rows.ok()) return core::Wrap(rows.error(), "failed to list registrations");
    return FromRows(std::move(*rows));
  }

  core::Result<std::vector<Registration>> listByStatus(
      const core::Context& ctx, const std::vector<RegistrationStatus>& statuses,
      database::SecretColumns secrets) {
    std::vector<database::RegistrationStatus> db_statuses;
    // Each status is converted through its string form; the list is passed to the repository as it
    // comes.
    for (const auto& s : statuses) db_statuses.emplace_back(s.str());
    auto rows = repo_.ListByStatus(ctx, *tx_.db(), db_statuses, secrets);
    if (!rows.ok()) return core::Wrap(rows.error(), "failed to list registrations by status");
    return FromRows(std::move(*rows));
  }

  static std::vector<Registration> FromRows(std::vector<database::Registration>&& rows) {
    std::vector<Registration> out;
    out.reserve(rows.size());
    // Keeps the order in which the repository returned the rows.
    for (auto& r : rows) out.push_back(FromDatabase(std::move(r)));
    return out;
  }

  // The store's refusal of a primary with secondaries, then the deletion of the row (its
  // tenants' rows go with it).
  core::Error deleteRow(const core::Context& c, Executor& ex, const uuidx::UUID& uuid) {
    // Only a primary needs the secondaries check; a not-found here means the row is a secondary or
    // is absent, and removeRow then tells those two cases apart.
    auto primary =
        repo_.GetByUUIDAndRegistrationType(c, ex, uuid, database::RegistrationType::kPrimary);
    if (primary.ok()) {
      if (core::Error err = refuseSecondaries(c, ex)) return err;
    } else if (!core::Is(primary.error(), database::kRegistrationNotFound)) {
      return core::Wrap(primary.error(), "failed to list registrations");
    }
    return removeRow(c, ex, uuid);
  }

  // The refusal of a primary's deletion while secondary registrations exist.
  core::Error refuseSecondaries(const core::Context& c, Executor& ex) {
    // Any secondary blocks the deletion, whatever its status, because the secondaries are listed
    // without a status filter.
    auto secondaries = repo_.ListByRegistrationType(c, ex, database::RegistrationType::kSecondary);
    if (!secondaries.ok()) return core::Wrap(secondaries.error(), "failed to list registrations");
    if (!secondaries->empty()) {
      return core::New(
          "can't delete registration since it primary and have secondary registrations");
    }
    return {};
  }

  // The row, locked until the transaction ends: a tenant row being written for it is waited
  // for, and one written later sees what this transaction leaves.
  core::Result<database::Registration> lockRow(const core::Context& c, Executor& ex,
                                               const uuidx::UUID& uuid) {
    auto locked = repo_.GetByUUIDForUpdate(c, ex, uuid);
    // Only the not-found error is translated; other failures come back as the repository gave
    // them.
    if (!locked.ok() && core::Is(locked.error(), database::kRegistrationNotFound)) {
      return kRegistrationNotFound;
    }
    return locked;
  }

  // Locks the row until the transaction ends and refuses one being deleted: a deletion that
  // begins meanwhile waits for the write and then withdraws what it wrote; one begun earlier
  // has its row written by nobody else. The row gone: database::kRegistrationNotFound, as the
  // repository's writes answer.
  core::Error lockNotBeingDeleted(const core::Context& c, Executor& ex, const uuidx::UUID& uuid) {
    auto locked = repo_.GetByUUIDForUpdate(c, ex, uuid);
    if (!locked.ok()) return locked.error();
    // Unregistered is the mark BeginDeletion leaves for a withdrawal, so every write checked here
    // is refused during that window.
    if (locked->status == database::RegistrationStatus::kUnregistered) return BeingDeleted(uuid);
    return {};
  }

  // The registration's tenants, newest first, locked until the transaction ends.
  core::Result<std::vector<database::Tenant>> lockTenants(const core::Context& c, Executor& ex,
                                                          int64_t registration_id) {
    std::vector<database::Tenant> tenants;
    core::Error failed;
    // The callback returns false to stop at the first per-row error; the rows gathered before it
    // are discarded along with the whole result.
    tenants_.LockByRegistrationID(c, ex, registration_id,
                                  [&](const database::Tenant& t, const core::Error& e) {
                                    if (e) {
                                      failed = e;
                                      return false;
                                    }
                                    tenants.push_back(t);
                                    return true;
                                  });
    if (failed) return core::Wrap(failed, "failed to lock tenants");
    return tenants;
  }

  core::Error removeRow(const core::Context& c, Executor& ex, const uuidx::UUID& uuid) {
    core::Error del = repo_.DeleteByUUID(c, ex, uuid);
    // Maps not-found so that a deletion racing another one reports the logic sentinel.
    if (core::Is(del, database::kRegistrationNotFound)) return kRegistrationNotFound;
    return core::Wrap(del, "failed to delete registration");
  }

  database::TxManager tx_;
  repository::Registrations repo_;
  repository::Tenants tenants_;
};

class model final : public Model {  // NOLINT: named as the model's own
 public:
  model(std::shared_ptr<database::Pool> db, std::optional<database::TxOptions> opts,
        database::SecretKeys keys)
      : db_(std::move(db)), opts_(opts), keys_(std::move(keys)) {}

  std::shared_ptr<logic::Registrations> Registrations() override {
    // Each call builds a new registrations object with a fresh TxManager over the shared pool;
    // keys_ is copied into it through the by-value constructor parameter.
    return std::make_shared<registrations>(database::TxManager(db_, opts_), keys_);
  }

 private:
  std::shared_ptr<database::Pool> db_;
  std::optional<database::TxOptions> opts_;
  database::SecretKeys keys_;
};

std::vector<Registration> DropSecrets(std::vector<Registration> regs) {
  for (auto& r : regs) {
    // Only the two secret fields are cleared; every other field stays as the listing returned it.
    r.client_secret.reset();
    r.oidc_client_secret.reset();
  }
  return regs;
}

}  // namespace

core::Result<std::vector<Registration>> Registrations::ListWithoutSecrets(
    const core::Context& ctx) {
  // This default still reads and decrypts the secrets through List before dropping them, so a key
  // failure fails it; registrations overrides it to avoid that.
  auto regs = List(ctx);
  if (!regs.ok()) return regs.error();
  return DropSecrets(std::move(*regs));
}

core::Result<std::vector<Registration>> Registrations::ListByStatusWithoutSecrets(
    const core::Context& ctx, const std::vector<RegistrationStatus>& statuses) {
  auto regs = ListByStatus(ctx, statuses);
  if (!regs.ok()) return regs.error();
  return DropSecrets(std::move(*regs));
}

core::Result<std::string> Registrations::TrustFingerprint(const core::Context& ctx) {
  // Only registered registrations count toward the fingerprint, and they reach TrustFingerprintOf
  // with their secrets already dropped.
  auto regs = ListByStatusWithoutSecrets(ctx, {RegistrationStatus::kRegistered});
  if (!regs.ok()) return regs.error();
  return TrustFingerprintOf(*regs);
}

std::shared_ptr<Model> NewModel(std::shared_ptr<database::Pool> db,
                                std::optional<database::TxOptions> opts,
                                database::SecretKeys keys) {
  return std::make_shared<model>(std::move(db), opts, std::move(keys));
}

}  // namespace logic
