/*
 * Defines the built-in schema history as one table of ids, Up texts, Down texts and
 * non-transactional flags, and turns it into the shared list that the runner applies. BuiltIn
 * builds that list once, on first call, wrapping each table row in a StaticMigration that only
 * hands its stored texts back. List order follows the table, while the runner still sorts by the
 * number at the start of each id. Many Up texts guard with IF NOT EXISTS or a pg_type lookup so
 * they succeed against a schema that already has their objects.
 */
#include "connector/internal/database/migrations/builtin.h"

#include <string>

namespace migrations {

namespace {

// A migration defined by its texts. Migrations are append-only: never edit one that has
// shipped; add the next id instead.
class StaticMigration final : public database::Migration {
 public:
  // Takes each text by value and moves it into the member, so a temporary argument is not copied a
  // second time.
  StaticMigration(std::string id, std::string up, std::string down, bool non_transactional)
      : id_(std::move(id)),
        up_(std::move(up)),
        down_(std::move(down)),
        non_transactional_(non_transactional) {}
  // Each getter returns a copy of the stored text, so a caller may keep it after the migration
  // object is gone.
  std::string DownSQL() const override { return down_; }
  std::string ID() const override { return id_; }
  bool NonTransactional() const override { return non_transactional_; }
  std::string UpSQL() const override { return up_; }

 private:
  // Set once at construction and never changed, which lets BuiltIn share each instance across
  // callers as const.
  std::string id_, up_, down_;
  bool non_transactional_;
};

// One row of kMigrations; non_transactional defaults to false, so only the rows that need the flag
// name a fourth value.
struct Def {
  // The id, whose leading number places the migration when the runner sorts, e.g.
  // "0014_add_soft_deleted_status" sorts as 14.
  const char* id;
  // The Up text. The DO blocks of 0000, 0001 and 0005 look each type up in pg_type before creating
  // it, since CREATE TYPE takes no IF NOT EXISTS; 0016, 0017, 0018, 0020, 0021, 0024, 0026, 0027
  // and 0028 have no guard, so a table that already has their column or constraint makes them
  // fail, as the runner test shows for 0016.
  const char* up;
  // The Down text; it is '' for 0006, 0008, 0010, 0014, 0015 and 0019, so going down the runner
  // deletes only their bookkeeping row and leaves their schema change in place.
  const char* down;
  // Set only for 0014 and 0015, which add tenant_status values; the runner sends their Up text
  // without BEGIN, so each statement commits on its own.
  bool non_transactional = false;
};

// Rows stay in id order, and the list test requires entry i to carry the zero-padded prefix i, so
// a new migration goes at the end with the next number. Later rows reshape earlier ones instead of
// editing them: 0006 drops va_project_name and 0007 adds it back, 0009 puts idp_id on zv_config
// and 0011 moves it to registrations, 0010 drops ux_registrations_dc_url and 0012 recreates it.
// 0030's default of NOW() + 90 seconds reads back from the catalog as (now() +
// '00:01:30'::interval).
const Def kMigrations[] = {
    {"0000_init", R"sql(
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_type WHERE typname = 'registration_type') THEN
    CREATE TYPE registration_type AS ENUM ('primary', 'secondary');
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_type WHERE typname = 'registration_status') THEN
    CREATE TYPE registration_status AS ENUM ('registered', 'registered_no_sso', 'unregistered',
      'pending', 'configuring', 'failed', 'error');
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_type WHERE typname = 'registration_health') THEN
    CREATE TYPE registration_health AS ENUM ('healthy', 'unhealthy');
  END IF;
END
$$;
CREATE TABLE IF NOT EXISTS registrations (
  id BIGSERIAL PRIMARY KEY,
  uuid UUID NOT NULL,
  registered_name TEXT NOT NULL,
  datacenter_url TEXT NOT NULL,
  admin_panel_url TEXT NULL,
  self_service_panel_url TEXT NULL,
  client_id TEXT NULL,
  client_secret TEXT NULL,
  registration_type registration_type NOT NULL,
  rmx_registration_uuid UUID NULL,
  status registration_status NOT NULL DEFAULT 'pending',
  health registration_health NOT NULL DEFAULT 'unhealthy',
  partner_id UUID NULL,
  partner_name TEXT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_registrations_uuid ON registrations (uuid);
CREATE UNIQUE INDEX IF NOT EXISTS ux_registrations_dc_url ON registrations (datacenter_url);
CREATE UNIQUE INDEX IF NOT EXISTS ux_registrations_single_pending_or_configuring
  ON registrations ((1)) WHERE status IN ('pending', 'configuring');
)sql",
     R"sql(
DROP TABLE IF EXISTS registrations;
DROP TYPE IF EXISTS registration_health;
DROP TYPE IF EXISTS registration_status;
DROP TYPE IF EXISTS registration_type;
)sql"},

    {"0001_tenants", R"sql(
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_type WHERE typname = 'tenant_status') THEN
    CREATE TYPE tenant_status AS ENUM ('provisioning', 'provisioned', 'deprovisioning', 'error');
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_type WHERE typname = 'tenant_kind') THEN
    CREATE TYPE tenant_kind AS ENUM ('partner', 'customer');
  END IF;
END
$$;
CREATE TABLE IF NOT EXISTS tenants (
  uuid UUID PRIMARY KEY,
  parent_uuid UUID NULL,
  name TEXT NOT NULL,
  registration_id BIGINT NOT NULL,
  kind tenant_kind NOT NULL,
  status tenant_status NOT NULL DEFAULT 'provisioning',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  status_expires_at TIMESTAMPTZ NULL DEFAULT NULL,
  kpx_project_id TEXT NULL DEFAULT NULL,
  kpx_project_name TEXT NULL DEFAULT NULL,
  CONSTRAINT fk_tenants_parent_uuid FOREIGN KEY (parent_uuid)
    REFERENCES tenants (uuid) ON DELETE CASCADE,
  CONSTRAINT fk_tenants_registration_id FOREIGN KEY (registration_id)
    REFERENCES registrations (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS ix_tenants_registration_id ON tenants (registration_id);
CREATE INDEX IF NOT EXISTS ix_tenants_parent_uuid ON tenants (parent_uuid);
)sql",
     R"sql(
DROP TABLE IF EXISTS tenants;
DROP TYPE IF EXISTS tenant_kind;
DROP TYPE IF EXISTS tenant_status;
)sql"},

    {"0002_oidc_credentials", R"sql(
ALTER TABLE registrations ADD COLUMN IF NOT EXISTS oidc_client_id TEXT NULL;
ALTER TABLE registrations ADD COLUMN IF NOT EXISTS oidc_client_secret TEXT NULL;
)sql",
     R"sql(
ALTER TABLE registrations DROP COLUMN IF EXISTS oidc_client_id;
ALTER TABLE registrations DROP COLUMN IF EXISTS oidc_client_secret;
)sql"},

    {"0003_configstore", R"sql(
CREATE TABLE IF NOT EXISTS zv_config (
  domain_name TEXT NOT NULL UNIQUE,
  domain_id TEXT NOT NULL UNIQUE,
  va_project_name TEXT NOT NULL,
  va_project_id TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  lock_row CHAR(1) NOT NULL DEFAULT 'X' UNIQUE CHECK (lock_row = 'X')
);
)sql",
     "DROP TABLE IF EXISTS zv_config;"},

    {"0004_storage_policy", R"sql(
ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS default_storage_policy_id UUID;
ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS default_storage_policy TEXT;
)sql",
     R"sql(
ALTER TABLE zv_config DROP COLUMN IF EXISTS default_storage_policy_id;
ALTER TABLE zv_config DROP COLUMN IF EXISTS default_storage_policy;
)sql"},

    {"0005_vadeployments", R"sql(
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_type WHERE typname = 'va_deployment_status') THEN
    CREATE TYPE va_deployment_status AS ENUM ('deploying', 'deployed', 'failed', 'deleted');
  END IF;
END
$$;
CREATE TABLE IF NOT EXISTS va_deployments (
  id UUID PRIMARY KEY,
  tenant_uuid UUID NOT NULL,
  kpx_vm_id VARCHAR(255) NULL,
  va_build_version VARCHAR(50) NULL,
  kpx_image_id VARCHAR(255) NULL,
  status va_deployment_status NOT NULL DEFAULT 'deploying',
  error_message TEXT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  deployed_at TIMESTAMPTZ NULL,
  CONSTRAINT fk_va_deployments_tenant_uuid FOREIGN KEY (tenant_uuid)
    REFERENCES tenants (uuid) ON DELETE CASCADE,
  CONSTRAINT uq_va_deployments_tenant_uuid UNIQUE (tenant_uuid)
);
CREATE INDEX IF NOT EXISTS ix_va_deployments_status ON va_deployments (status);
CREATE INDEX IF NOT EXISTS ix_va_deployments_tenant_uuid ON va_deployments (tenant_uuid);
)sql",
     R"sql(
DROP TABLE IF EXISTS va_deployments;
DROP TYPE IF EXISTS va_deployment_status;
)sql"},

    {"0006_nullable_config", R"sql(
ALTER TABLE zv_config ALTER COLUMN domain_name DROP NOT NULL;
ALTER TABLE zv_config ALTER COLUMN domain_id DROP NOT NULL;
ALTER TABLE zv_config ALTER COLUMN va_project_name DROP NOT NULL;
ALTER TABLE zv_config ALTER COLUMN va_project_id DROP NOT NULL;
ALTER TABLE zv_config DROP COLUMN IF EXISTS default_storage_policy;
ALTER TABLE zv_config DROP COLUMN IF EXISTS va_project_name;
)sql",
     ""},

    {"0007_add_va_project_name",
     "ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS va_project_name TEXT;",
     "ALTER TABLE zv_config DROP COLUMN IF EXISTS va_project_name;"},

    {"0008_change_storage_policy_type",
     "ALTER TABLE zv_config ALTER COLUMN default_storage_policy_id TYPE TEXT "
     "USING default_storage_policy_id::TEXT;",
     ""},

    {"0009_add_idp_id", "ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS idp_id TEXT;",
     "ALTER TABLE zv_config DROP COLUMN IF EXISTS idp_id;"},

    {"0010_drop_dcurl_unique_idx", "DROP INDEX IF EXISTS ux_registrations_dc_url;", ""},

    {"0011_move_idp_id", R"sql(
ALTER TABLE registrations ADD COLUMN IF NOT EXISTS idp_id TEXT;
ALTER TABLE zv_config DROP COLUMN IF EXISTS idp_id;
)sql",
     R"sql(
ALTER TABLE registrations DROP COLUMN IF EXISTS idp_id;
ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS idp_id TEXT;
)sql"},

    {"0012_restore_dcurl_unique_idx",
     "CREATE UNIQUE INDEX IF NOT EXISTS ux_registrations_dc_url ON registrations "
     "(datacenter_url);",
     "DROP INDEX IF EXISTS ux_registrations_dc_url;"},

    {"0013_add_dc_idp_id", "ALTER TABLE registrations ADD COLUMN IF NOT EXISTS dc_idp_id TEXT;",
     "ALTER TABLE registrations DROP COLUMN IF EXISTS dc_idp_id;"},

    {"0014_add_soft_deleted_status",
     "ALTER TYPE tenant_status ADD VALUE IF NOT EXISTS 'soft_deleted';", "", true},

    {"0015_add_disabled_status", "ALTER TYPE tenant_status ADD VALUE IF NOT EXISTS 'disabled';", "",
     true},

    {"0016_check_kpx_project_not_empty", R"sql(
ALTER TABLE tenants ADD CONSTRAINT chk_kpx_project_id_not_empty
  CHECK (kpx_project_id IS NULL OR kpx_project_id <> '');
ALTER TABLE tenants ADD CONSTRAINT chk_kpx_project_name_not_empty
  CHECK (kpx_project_name IS NULL OR kpx_project_name <> '');
)sql",
     R"sql(
ALTER TABLE tenants DROP CONSTRAINT IF EXISTS chk_kpx_project_id_not_empty;
ALTER TABLE tenants DROP CONSTRAINT IF EXISTS chk_kpx_project_name_not_empty;
)sql"},

    {"0017_add_va_user", R"sql(
ALTER TABLE tenants ADD COLUMN kpx_va_user_id TEXT NULL DEFAULT NULL;
ALTER TABLE tenants ADD COLUMN kpx_va_user_name TEXT NULL DEFAULT NULL;
)sql",
     R"sql(
ALTER TABLE tenants DROP COLUMN IF EXISTS kpx_va_user_id;
ALTER TABLE tenants DROP COLUMN IF EXISTS kpx_va_user_name;
)sql"},

    {"0018_add_group", R"sql(
ALTER TABLE tenants ADD COLUMN group_id TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN group_name TEXT NOT NULL DEFAULT '';
)sql",
     R"sql(
ALTER TABLE tenants DROP COLUMN IF EXISTS group_id;
ALTER TABLE tenants DROP COLUMN IF EXISTS group_name;
)sql"},

    {"0019_set_empty_domain_id", R"sql(
ALTER TABLE zv_config ALTER COLUMN domain_id SET DEFAULT '';
ALTER TABLE zv_config ALTER COLUMN domain_name SET DEFAULT '';
ALTER TABLE zv_config ALTER COLUMN va_project_name SET DEFAULT '';
ALTER TABLE zv_config ALTER COLUMN va_project_id SET DEFAULT '';
UPDATE zv_config SET domain_id = '' WHERE domain_id IS NULL;
UPDATE zv_config SET domain_name = '' WHERE domain_name IS NULL;
UPDATE zv_config SET va_project_name = '' WHERE va_project_name IS NULL;
UPDATE zv_config SET va_project_id = '' WHERE va_project_id IS NULL;
)sql",
     ""},

    {"0020_add_reader_group", R"sql(
ALTER TABLE tenants ADD COLUMN reader_group_id TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN reader_group_name TEXT NOT NULL DEFAULT '';
)sql",
     R"sql(
ALTER TABLE tenants DROP COLUMN IF EXISTS reader_group_id;
ALTER TABLE tenants DROP COLUMN IF EXISTS reader_group_name;
)sql"},

    {"0021_add_support_operator_group", R"sql(
ALTER TABLE tenants ADD COLUMN support_operator_group_id TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN support_operator_group_name TEXT NOT NULL DEFAULT '';
)sql",
     R"sql(
ALTER TABLE tenants DROP COLUMN IF EXISTS support_operator_group_id;
ALTER TABLE tenants DROP COLUMN IF EXISTS support_operator_group_name;
)sql"},

    {"0022_va_flavor_network", R"sql(
ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS va_flavor_id TEXT NOT NULL DEFAULT '';
ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS va_network_ids TEXT NOT NULL DEFAULT '';
)sql",
     R"sql(
ALTER TABLE zv_config DROP COLUMN IF EXISTS va_flavor_id;
ALTER TABLE zv_config DROP COLUMN IF EXISTS va_network_ids;
)sql"},

    {"0023_add_default_storage_policy_name",
     "ALTER TABLE zv_config ADD COLUMN IF NOT EXISTS default_storage_policy_name TEXT NOT NULL "
     "DEFAULT '';",
     "ALTER TABLE zv_config DROP COLUMN IF EXISTS default_storage_policy_name;"},

    {"0024_add_domain_admin_group_id",
     "ALTER TABLE zv_config ADD COLUMN domain_admin_group_id TEXT NOT NULL DEFAULT '';",
     "ALTER TABLE zv_config DROP COLUMN IF EXISTS domain_admin_group_id;"},

    {"0025_reconcile_history", R"sql(
-- One row per one-shot retrofit reconciler that has completed: the boot run skips the
-- reconcilers recorded here.
CREATE TABLE IF NOT EXISTS reconcile_history (
  name TEXT NOT NULL PRIMARY KEY,
  applied_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  summary TEXT NULL
);
)sql",
     "DROP TABLE IF EXISTS reconcile_history;"},

    {"0026_reconcile_history_incomplete", R"sql(
-- A reconciler that finished with work left over is recorded as incomplete and runs again at
-- the next boot. Rows recorded before this column existed are marked incomplete, so every
-- reconciler runs once more.
ALTER TABLE reconcile_history ADD COLUMN incomplete BOOLEAN NOT NULL DEFAULT false;
UPDATE reconcile_history SET incomplete = true;
)sql",
     "ALTER TABLE reconcile_history DROP COLUMN IF EXISTS incomplete;"},

    {"0027_add_access_grant_uuids",
     "ALTER TABLE tenants ADD COLUMN access_grant_uuids TEXT NOT NULL DEFAULT '';",
     "ALTER TABLE tenants DROP COLUMN IF EXISTS access_grant_uuids;"},

    {"0028_add_partner_group_ids",
     "ALTER TABLE zv_config ADD COLUMN partner_group_ids TEXT NOT NULL DEFAULT '';",
     "ALTER TABLE zv_config DROP COLUMN IF EXISTS partner_group_ids;"},

    // The owner of a status lease: a process that finds a lease of another owner waits for it
    // to end or run out; its own it may take at once.
    {"0029_add_status_owner", "ALTER TABLE tenants ADD COLUMN IF NOT EXISTS status_owner TEXT;",
     "ALTER TABLE tenants DROP COLUMN IF EXISTS status_owner;"},

    {"0030_registration_flow_lease", R"sql(
-- The lease of a registration's code flow: the process that runs the flow renews it while the
-- flow lives, so that a start fails only the rows of flows that are known dead, never those of
-- a flow that another process on this database runs. A new row comes with a first term, which
-- covers its device authorization until the flow's renewals begin; rows written before this
-- column existed have none: no running flow renews them.
ALTER TABLE registrations ADD COLUMN IF NOT EXISTS flow_expires_at TIMESTAMPTZ;
ALTER TABLE registrations ALTER COLUMN flow_expires_at SET DEFAULT NOW() + INTERVAL '90 seconds';
)sql",
     "ALTER TABLE registrations DROP COLUMN IF EXISTS flow_expires_at;"},
};

}  // namespace

// Built once and kept for the program's life; a function-local static is initialized
// thread-safely, so concurrent first callers all get the same list.
const std::vector<std::shared_ptr<const database::Migration>>& BuiltIn() {
  static const std::vector<std::shared_ptr<const database::Migration>> list = [] {
    // Filled in table order, the order the list test checks and the order the runner tests slice
    // with begin() + n.
    std::vector<std::shared_ptr<const database::Migration>> v;
    for (const Def& d : kMigrations) {
      // The Def's C strings are copied into the StaticMigration's std::string members;
      // d.non_transactional passes the 0014 and 0015 flag through unchanged.
      v.push_back(std::make_shared<const StaticMigration>(d.id, d.up, d.down, d.non_transactional));
    }
    return v;
  }();
  // Callers get a reference to the one shared vector; ApplyMigrations hands it to
  // ApplyMigrationList, and the runner sorts its own by-value copy, so this list is never
  // reordered.
  return list;
}

}  // namespace migrations
