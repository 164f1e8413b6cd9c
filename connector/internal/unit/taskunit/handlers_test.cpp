// The nine tenant task handlers behind the provisioning queue's dispatch: what each decodes,
// checks and passes to the coordinator, and the code each failure is reported under.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connector/internal/unit/taskunit/dispatch.h"
#include "connector/internal/unit/taskunit/provision/provision.h"
#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/logcore/context.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/tasker/result.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"
#include "testing/recording_coordinator.h"

namespace taskunit {
namespace {

// The tenant of every valid case; tests search coordinator calls and logged fields for this text.
constexpr char kTenant[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Builds a task whose type and raw argument come from the test, with a fixed tenant id.
tmapi::Task HandlerTask(std::string type, std::string argument) {
  tmapi::Task t;
  t.data.type = std::move(type);
  t.data.argument = std::move(argument);
  t.data.tenant.id = "tenant-1";
  return t;
}

// One handler run: its outcome, the coordinator calls it made, and the captured log lines.
struct Ran {
  tasker::OperationResult out;
  std::vector<tmtest::RecordingCoordinator::Call> calls;
  tmtest::LogCapture logs;
};

// Runs the task through the full dispatcher rather than a handler directly. The recording
// coordinator returns coordinator_error, and the context's logger writes into the run's capture.
std::unique_ptr<Ran> RunHandler(const std::string& type, const std::string& argument,
                                core::Error coordinator_error = {}) {
  auto ran = std::make_unique<Ran>();
  auto coordinator = std::make_shared<tmtest::RecordingCoordinator>();
  coordinator->SetError(coordinator_error);
  auto ctx = logcore::WithLogger(core::Context::Background(), ran->logs.logger());
  // No activity factory is given; the provision case checks that no activity function is then
  // passed on.
  ran->out = NewProvisioningOperation(coordinator)(ctx, HandlerTask(type, argument), nullptr);
  ran->calls = coordinator->Calls();
  return ran;
}

std::string CodeOf(const core::Error& err) {
  errorm::ErrorPtr rec = tasker::ExecutionResult(err).error;
  return rec ? rec->domain.str() + "/" + rec->code : "<none>";
}

// The message of the task's error record: the handler's failure text.
std::string MessageOf(const core::Error& err) {
  errorm::ErrorPtr rec = tasker::ExecutionResult(err).error;
  return rec ? rec->message : "<none>";
}

// One row per handler, giving what a success, a coordinator failure and an undecodable argument
// must look like.
struct HandlerCase {
  const char* type;
  const char* operation;  // the coordinator's operation
  const char* code;
  const char* argument;      // a valid argument for kTenant
  const char* bad_argument;  // one that does not decode
  const char* decode_failure;
  const char* failure;
  const char* start;
  const char* end;
  const char* tenant_field;  // the log field that names the tenant
};

// The three valid argument shapes: the tenant alone; the tenant with name and registration
// credential, for the tasks that deploy an appliance; and the quota update's flat tenant_uuid
// text.
const std::string kTenantArg = std::string(R"({"tenant":{"uuid":")") + kTenant + R"("}})";
const std::string kWithCredential =
    std::string(R"({"tenant":{"uuid":")") + kTenant +
    R"(","name":"Acme"},"registration_token_credential_id":"cred-1"})";
const std::string kQuotaArg = std::string(R"({"tenant_uuid":")") + kTenant + R"("})";

// The bad arguments fail decoding in different ways: a malformed UUID, a string where the tenant
// object belongs, a JSON array, a number as the UUID, truncated JSON, a number as tenant_uuid, and
// an array as the credential. The tenant_field column follows each handler's logging choice, an
// object "tenant" or a flat "tenant-uuid".
const HandlerCase kHandlerCases[] = {
    {"zarn_velt_tenant_provision", "ProvisionTenant", "TenantProvisionError",
     kWithCredential.c_str(), R"({"tenant":{"uuid":"not-a-uuid"}})",
     "failed to unmarshal tenant create task argument", "failed to provision tenant",
     "provision tenant", "tenant provisioned", "tenant"},
    {"zarn_velt_tenant_deprovision", "DeprovisionTenant", "TenantDeprovisionError",
     kTenantArg.c_str(), R"({"tenant":"x"})", "failed to unmarshal deprovision task argument",
     "failed to deprovision tenant", "deprovision tenant", "tenant deprovisioned", "tenant"},
    {"zarn_velt_disable_customer", "DisableTenant", "TenantDisableError", kTenantArg.c_str(),
     R"({"tenant":{"uuid":"not-a-uuid"}})", "failed to unmarshal disable task argument",
     "failed to disable customer tenant", "disabling customer tenant", "customer tenant disabled",
     "tenant-uuid"},
    {"zarn_velt_enable_customer", "EnableTenant", "TenantEnableError", kTenantArg.c_str(), "[]",
     "failed to unmarshal enable task argument", "failed to enable customer tenant",
     "enabling customer tenant", "customer tenant enabled", "tenant-uuid"},
    {"zarn_velt_soft_delete_customer", "SoftDeleteTenant", "TenantSoftDeleteError",
     kTenantArg.c_str(), "", "failed to unmarshal soft-delete task argument",
     "failed to soft-delete customer tenant", "soft-deleting customer tenant",
     "customer tenant soft-deleted", "tenant-uuid"},
    {"zarn_velt_hard_delete_customer", "HardDeleteTenant", "TenantHardDeleteError",
     kTenantArg.c_str(), R"({"tenant":{"uuid":7}})",
     "failed to unmarshal hard-delete task argument", "failed to hard-delete customer tenant",
     "hard-deleting customer tenant", "customer tenant hard-deleted", "tenant-uuid"},
    {"zarn_velt_undelete_customer", "RecoverTenant", "TenantRecoverError", kTenantArg.c_str(), "{",
     "failed to unmarshal recover task argument", "failed to recover customer tenant",
     "recovering customer tenant", "customer tenant recovered", "tenant-uuid"},
    {"zarn_velt_tenant_update_quotas", "UpdateTenantQuotas", "UpdateTenantQuotasError",
     kQuotaArg.c_str(), R"({"tenant_uuid":5})", "failed to unmarshal update quotas task argument",
     "failed to update tenant quotas", "update tenant quotas", "tenant quotas updated",
     "tenant-uuid"},
    {"zarn_velt_va_redeploy", "RedeployVA", "TenantRedeployVAError", kWithCredential.c_str(),
     R"({"registration_token_credential_id":["x"]})",
     "failed to unmarshal va_redeploy task argument", "failed to redeploy VA",
     "redeploy VA for tenant", "VA redeployed successfully", "tenant"},
};

// The field is searched for the UUID rather than compared, because some handlers log it inside an
// object and others as a plain string.
TEST(TenantHandlersTest, ASuccessCallsTheCoordinatorOnceAndLogsStartAndEnd) {
  for (const auto& c : kHandlerCases) {
    SCOPED_TRACE(c.type);
    auto ran = RunHandler(c.type, c.argument);
    EXPECT_OK(ran->out.err);
    EXPECT_FALSE(ran->out.result);
    // Asserted, not expected, so that the next line never indexes an empty call list.
    ASSERT_EQ(ran->calls.size(), 1u);
    EXPECT_EQ(ran->calls[0].operation, c.operation);
    EXPECT_EQ(ran->calls[0].tenant.String(), kTenant);
    EXPECT_EQ(ran->logs.Messages(), (std::vector<std::string>{c.start, c.end}));
    auto start = ran->logs.Find(c.start);
    ASSERT_TRUE(start);
    auto field = tmtest::LogCapture::FieldJSON(*start, c.tenant_field);
    ASSERT_TRUE(field);
    EXPECT_NE(field->find(kTenant), std::string::npos) << *field;
  }
}

// The message must read as the handler's failure text, a colon, then the coordinator's text, for
// example "failed to disable customer tenant: cluster said no". Only the start line is logged,
// because the end line follows a success only.
TEST(TenantHandlersTest, ACoordinatorFailureIsReportedUnderTheHandlersCode) {
  for (const auto& c : kHandlerCases) {
    SCOPED_TRACE(c.type);
    auto ran = RunHandler(c.type, c.argument, core::New("cluster said no"));
    EXPECT_EQ(CodeOf(ran->out.err), std::string("ZarnVeltConnector/") + c.code);
    EXPECT_EQ(tasker::ExecutionResult(ran->out.err).error->message,
              std::string(c.failure) + ": cluster said no");
    EXPECT_EQ(ran->logs.Messages(), (std::vector<std::string>{c.start}));
  }
}

TEST(TenantHandlersTest, AnArgumentThatDoesNotDecodeNeverReachesTheCoordinator) {
  for (const auto& c : kHandlerCases) {
    SCOPED_TRACE(c.type);
    auto ran = RunHandler(c.type, c.bad_argument);
    EXPECT_EQ(CodeOf(ran->out.err), std::string("ZarnVeltConnector/") + c.code);
    // rfind from position 0 can only match at the start, so this checks a prefix. The decoder's
    // own text after the prefix varies with the input.
    EXPECT_EQ(MessageOf(ran->out.err).rfind(std::string(c.decode_failure) + ": ", 0), 0u)
        << MessageOf(ran->out.err);
    EXPECT_TRUE(ran->calls.empty());
  }
}

// No tenant named (no "uuid", the nil UUID, or a null argument): no coordinator call, so no
// "success" is reported for an operation on nothing. The quota update names its tenant by a
// text that must parse.
TEST(TenantHandlersTest, ATaskWithoutTenantFailsBeforeTheCoordinator) {
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  for (const auto& c : kHandlerCases) {
    // The quota update and the credential-bearing tasks read different argument shapes, so each
    // gets its own list of arguments that name no tenant.
    const bool quotas = std::string(c.type) == "zarn_velt_tenant_update_quotas";
    const bool credential = std::string(c.argument).find("cred-1") != std::string::npos;
    // An empty tenant object, JSON null (decoded as an empty argument), an empty object and the
    // explicit nil UUID all leave the UUID nil.
    std::vector<std::string> arguments = {R"({"tenant":{}})", "null", "{}",
                                          R"({"tenant":{"uuid":")" + nil + R"("}})"};
    // These carry a credential, so the missing tenant is the only thing that can fail.
    if (credential) {
      arguments = {
          R"({"tenant":{},"registration_token_credential_id":"c"})",
          R"({"tenant":{"uuid":")" + nil + R"("},"registration_token_credential_id":"c"})"};
    }
    // An absent or empty tenant_uuid reaches ParseUUID as text of length 0, hence "invalid UUID
    // length: 0".
    if (quotas) arguments = {"{}", R"({"tenant_uuid":""})"};
    for (const auto& argument : arguments) {
      SCOPED_TRACE(std::string(c.type) + " " + argument);
      auto ran = RunHandler(c.type, argument);
      EXPECT_EQ(CodeOf(ran->out.err), std::string("ZarnVeltConnector/") + c.code);
      EXPECT_EQ(MessageOf(ran->out.err), quotas
                                             ? "failed to parse tenant uuid: invalid UUID length: 0"
                                             : "tenant uuid is required");
      EXPECT_TRUE(ran->calls.empty());
    }
  }
}

// Unknown keys, even nested ones, are ignored. The argument's tenant kind does not reach the
// coordinator, which must receive a customer tenant with no parent.
TEST(TenantHandlersTest, ProvisionPassesEveryArgumentOn) {
  auto ran = RunHandler("zarn_velt_tenant_provision", std::string(R"({
    "tenant": {"uuid": ")") + kTenant + R"(", "name": "Acme", "kind": "partner"},
    "quota_limits": [{"usage_name": "zarn_velt_vcpus", "value": 8, "status": 1},
                     {"usage_name": "zarn_velt_vram", "value": 4294967296, "status": 1}],
    "internet_access": true, "image_upload": true,
    "registration_token_credential_id": "cred-9", "va_personal_tenant_id": "va-tenant",
    "unknown": {"deep": [1, 2, 3]}})");
  ASSERT_OK(ran->out.err);
  ASSERT_EQ(ran->calls.size(), 1u);
  const provisioning::TenantProvisionArgs& a = *ran->calls[0].provision;
  EXPECT_EQ(a.tenant.uuid.String(), kTenant);
  EXPECT_EQ(a.tenant.kind, database::TenantKind::kCustomer);
  EXPECT_EQ(a.tenant.name, "Acme");
  EXPECT_TRUE(a.parent_tenant.uuid.IsNil());
  EXPECT_TRUE(a.parent_tenant.kind.empty());
  EXPECT_EQ(a.quotas.vcpu_count, 8);
  // 4294967296 bytes is 4096 × 1024 × 1024, so the memory quota arrives in megabytes.
  EXPECT_EQ(a.quotas.memory_mb, 4096);
  EXPECT_TRUE(a.internet_access);
  EXPECT_TRUE(a.image_upload);
  EXPECT_EQ(a.registration_token_credential_id, "cred-9");
  EXPECT_EQ(a.va_personal_tenant_id, "va-tenant");
  EXPECT_FALSE(a.new_activity);  // the task ran without an activity factory
  // The start line must log uuid and name but not the argument's kind.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*ran->logs.Find("provision tenant"), "tenant"),
            std::string(R"({"uuid":")") + kTenant + R"(","name":"Acme"})");
}

// Without the credential, the task fails with the check's message and never reaches the
// coordinator.
TEST(TenantHandlersTest, ProvisionAndRedeployRequireTheRegistrationTokenCredential) {
  for (const char* type : {"zarn_velt_tenant_provision", "zarn_velt_va_redeploy"}) {
    SCOPED_TRACE(type);
    auto ran = RunHandler(type, kTenantArg);
    EXPECT_EQ(MessageOf(ran->out.err), "registration_token_credential_id is required");
    EXPECT_TRUE(ran->calls.empty());
  }
}

TEST(TenantHandlersTest, RedeployLogsTheTenantsNameButPassesOnlyItsUUID) {
  auto ran = RunHandler("zarn_velt_va_redeploy",
                        std::string(R"({"tenant":{"uuid":")") + kTenant +
                            R"(","name":"Acme"},"registration_token_credential_id":"c-1",)"
                            R"("va_personal_tenant_id":"p-1"})");
  ASSERT_OK(ran->out.err);
  // at() throws instead of reading past an empty call list.
  const provisioning::RedeployVAArgs& a = *ran->calls.at(0).redeploy;
  EXPECT_EQ(a.tenant_uuid.String(), kTenant);
  EXPECT_EQ(a.registration_token_credential_id, "c-1");
  EXPECT_EQ(a.va_personal_tenant_id, "p-1");
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*ran->logs.Find("redeploy VA for tenant"), "tenant"),
            std::string(R"({"uuid":")") + kTenant + R"(","name":"Acme"})");
}

// A JSON null and an absent key both give an empty optional; only a JSON boolean sets a value.
TEST(TenantHandlersTest, QuotaUpdateTellsAnAbsentImageUploadFromFalse) {
  struct {
    const char* image_upload;  // the key's text in the argument, or empty for none
    std::optional<bool> want;
  } cases[] = {{"", std::nullopt},
               {R"(,"image_upload":null)", std::nullopt},
               {R"(,"image_upload":false)", false},
               {R"(,"image_upload":true)", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image_upload);
    auto ran = RunHandler(
        "zarn_velt_tenant_update_quotas",
        std::string(R"({"tenant_uuid":")") + kTenant +
            R"(","internet_access":true,"new_quota_limits":[{"usage_name":"zarn_velt_vcpus",)"
            R"("value":4,"status":1}])" +
            c.image_upload + "}");
    ASSERT_OK(ran->out.err);
    const provisioning::UpdateQuotasArgs& a = *ran->calls.at(0).quotas;
    EXPECT_EQ(a.image_upload, c.want);
    EXPECT_TRUE(a.internet_access);
    EXPECT_EQ(a.quotas.vcpu_count, 4);
  }
}

// A provision failure gets a code that names its cause only when the cause is a listed code of the
// connector domain and no other domain record sits above it. Plain text, other domains, other
// connector codes, or an unlisted code above a listed one all fall back to TenantProvisionError.
TEST(TenantHandlersTest, TheProvisionFailureCodeNamesAKnownCauseOfTheConnector) {
  const errorm::Domain other("OtherDomain");
  const zvcerr::ZarnVeltConnectorError network("NetworkNotFound");
  struct {
    const char* name;
    core::Error cause;
    const char* want;
  } cases[] = {
      {"connector cause deep in the chain",
       core::Wrap(core::Wrap(zvcerr::ZarnVeltConnectorError::Wrap(network, core::New("no net")),
                             "failed to build"),
                  "failed to provision tenant"),
       "TenantProvisionFailed_NetworkNotFound"},
      {"every known cause", zvcerr::kDomain.Wrap("DomainVolumeSizeQuotaExceeded", core::New("x")),
       "TenantProvisionFailed_DomainVolumeSizeQuotaExceeded"},
      {"the cause's code in another domain", other.Wrap("NetworkNotFound", core::New("x")),
       "TenantProvisionError"},
      {"the cause's code only in the text", core::New("NetworkNotFound"), "TenantProvisionError"},
      {"another code of the connector", zvcerr::kDomain.Wrap("QuotaInvalid", core::New("x")),
       "TenantProvisionError"},
      {"an unknown code above a known one",
       zvcerr::kDomain.Wrap("QuotaInvalid",
                            zvcerr::ZarnVeltConnectorError::Wrap(network, core::New("x"))),
       "TenantProvisionError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error mapped = provision::mapProvisionError(c.cause);
    EXPECT_EQ(CodeOf(mapped), std::string("ZarnVeltConnector/") + c.want);
    // The mapped error still matches its cause, so the chain stays intact under the new code.
    EXPECT_THAT(mapped, tmtest::ErrorIs(c.cause));
    // Through the handler: the coordinator's failure is mapped the same way.
    auto ran = RunHandler("zarn_velt_tenant_provision", kWithCredential, c.cause);
    EXPECT_EQ(CodeOf(ran->out.err), std::string("ZarnVeltConnector/") + c.want);
  }
  // Each cause the cloud tells its users about keeps its own code; a record of another domain
  // above one of them hides it.
  for (const char* cause :
       {"RoleNotFound", "NetworkNotFound", "RamQuotaExceeded", "VAImageResolveFailed",
        "StoragePolicyNotFound", "VolumeSizeQuotaExceeded", "SuitableEndpointNotFound",
        "RequiredNetworksInaccessible", "DomainVolumeSizeQuotaExceeded"}) {
    SCOPED_TRACE(cause);
    const core::Error err = zvcerr::kDomain.Wrap(cause, core::New("x"));
    EXPECT_EQ(CodeOf(provision::mapProvisionError(err)),
              std::string("ZarnVeltConnector/TenantProvisionFailed_") + cause);
    EXPECT_EQ(CodeOf(provision::mapProvisionError(other.Wrap("Conflict", err))),
              "ZarnVeltConnector/TenantProvisionError");
  }
}

TEST(TenantHandlersTest, DispatchMatchesTheTaskTypeExactly) {
  for (const auto& c : kHandlerCases) {
    auto ran = RunHandler(c.type, c.argument);
    ASSERT_EQ(ran->calls.size(), 1u) << c.type;
    EXPECT_EQ(ran->calls[0].operation, c.operation);
  }
  // Lookalikes differ by case or by a trailing space, or are the queue's own name. Each must be an
  // unknown type.
  for (const std::string type : {"", "Zarn_velt_disable_customer", "zarn_velt_disable_customer ",
                                 "zarn_velt_tenant_provisioning"}) {
    SCOPED_TRACE("[" + type + "]");
    auto ran = RunHandler(type, kTenantArg);
    EXPECT_EQ(CodeOf(ran->out.err), "ZarnVeltConnector/UnknownProvisioningTaskType");
    EXPECT_EQ(MessageOf(ran->out.err), "unknown provisioning task type: " + type);
    EXPECT_TRUE(ran->calls.empty());
    // An unknown type fails before any handler runs, so nothing is logged.
    EXPECT_TRUE(ran->logs.Messages().empty());
  }
  // The unit serves a single queue, named as kProvisioningQueue.
  auto queues = Queues(std::make_shared<tmtest::RecordingCoordinator>());
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].name, "zarn_velt_tenant_provisioning");
}

}  // namespace
}  // namespace taskunit
