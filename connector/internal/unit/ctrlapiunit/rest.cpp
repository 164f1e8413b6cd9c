/*
 * Serves the control API's routes. Each handler parses its inputs (body, path id, query), calls
 * one of the three controllers held by the rest record, and turns the result or error into a JSON
 * answer with a status. Every error answer is built by ErrorAnswer. A 5xx goes through
 * ServerError, which reads the route's name from the request context. createRoutingTable binds
 * each handler to the shared rest record, and each admin route to a fixed reconciler name.
 * mountRoutes adds kBasePath and wraps every handler so that it stores its route's name in the
 * context before running, which is what ServerError later reads.
 */
#include "connector/internal/unit/ctrlapiunit/rest.h"

#include <set>

#include "connector/internal/api/error_response.h"
#include "connector/internal/api/requests.h"
#include "connector/internal/api/responses.h"
#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/registry.h"
#include "connector/internal/reconcile/run_one.h"
#include "connector/internal/reconcile/step_result.h"
#include "connector/internal/unit/ctrlapiunit/uuid_param.h"
#include "pkg/http/server/request.h"
#include "pkg/jsonrec/record.h"
#include "pkg/logcore/context.h"

namespace ctrlapiunit {

namespace {

// Every error answer has one shape: the given status and the encoded body of
// api::NewErrorWithMessage. The tests show the message is the summary, a colon, then the cause's
// text, e.g. "invalid registration request parameters: datacenter url must not contain user
// information".
json_server::Response ErrorAnswer(int status, const std::string& summary, const api::Code& code,
                                  const core::Error& cause) {
  return {status, jsonrec::Encode(api::NewErrorWithMessage(summary, code, cause))};
}

// The route a handler serves ("GET /api/.../registrations"), for its error records.
const core::ContextKey<std::string> kRouteKey{};

// The status of an answer that nobody reads, its client having gone: not a failure of the
// daemon, so neither counted nor logged as one.
constexpr int kClientClosedRequest = 499;

// A failure on the daemon's side (5xx): answered with the route's error body and logged once
// at error, the route's summary as message with the route, `fields` and the cause, so that the
// log tells why (the request's logger adds the request id). A failure after the client went
// away (its request's context ended for it) is the client's doing: logged once at info, so that
// clients that leave cannot fill the log with errors.
json_server::Response ServerError(const json_server::Request& r, const std::string& summary,
                                  const api::Code& code, const core::Error& cause,
                                  std::vector<logcore::Field> fields = {}) {
  // Only the wrapper made by mountRoutes sets the route. A handler reached without it logs an
  // empty route rather than failing.
  const std::string* route = r.ctx.Value(kRouteKey);
  // The route comes first, the caller's fields next and the error last. For reconcileByName the
  // record reads route, name, error.
  fields.insert(fields.begin(), logcore::Str("route", route ? *route : std::string()));
  fields.push_back(logcore::Err(cause));
  // This tests the context's own end reason, not the handler's error. Only kClientGone takes the
  // 499 path; any other failure, a deadline included, is a 500 logged at error.
  if (core::Is(r.ctx.Cause(), server::kClientGone)) {
    // The info record's message is fixed text, so the summary goes in as a field, ahead of the
    // route.
    fields.insert(fields.begin(), logcore::Str("summary", summary));
    logcore::FromContext(r.ctx).Info("client went away before its answer", std::move(fields));
    // The 499 answer still carries the route's code and full message, the same body a 500 would
    // have.
    return ErrorAnswer(kClientClosedRequest, summary, code, cause);
  }
  logcore::FromContext(r.ctx).Error(summary, std::move(fields));
  return ErrorAnswer(500, summary, code, cause);
}

// All 400s built here share the code kInvalidRequestParameters; only the summary and cause tell
// them apart.
json_server::Response BadRequest(const std::string& summary, const core::Error& cause) {
  return ErrorAnswer(400, summary, api::kInvalidRequestParameters, cause);
}

// A body that cannot be read or decoded; one past the size cap (after decompression) is 413.
json_server::Response BodyError(const core::Error& err) {
  const int status = core::Is(err, json_server::kBodyTooLarge) ? 413 : 400;
  return ErrorAnswer(status, "failed to parse request body", api::kInvalidRequestParameters, err);
}

// Only the model's not-found error becomes 404. Every other failure of Get, Delete,
// UpdateSelfServicePanelURL or RedeployVA goes to ServerError.
bool IsNotFound(const core::Error& err) { return core::Is(err, logic::kRegistrationNotFound); }

json_server::Response NotFound(const core::Error& err) {
  return ErrorAnswer(404, "registration not found", api::kRegistrationNotFound, err);
}

// The registration is given up: its texts move into the item.
api::RegistrationItem ToItem(logic::Registration&& reg) {
  api::RegistrationItem item;
  // Only the texts are moved. uuid, status, type and health are turned into strings, and
  // created_at is assigned as it is.
  item.id = reg.uuid.String();
  item.registration_name = std::move(reg.registered_name);
  item.datacenter_url = std::move(reg.datacenter_url);
  item.status = reg.status.str();
  item.type = reg.type.str();
  item.tenant_id = std::move(reg.partner_id);
  item.partner_name = std::move(reg.partner_name);
  item.self_service_panel_url = std::move(reg.self_service_panel_url);
  item.health = reg.health.str();
  item.registration_date = reg.created_at;
  return item;
}

// "1", "t", "T", "TRUE", "true", "True": anything else is false, unreadable values too.
bool ForceFlag(const std::string& v) {
  static const std::set<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  return kTrue.count(v) > 0;
}

// The values the status filter accepts. Anything outside this set is refused with 400 before the
// controller is called, so no unknown status reaches logic::RegistrationStatus.
const std::set<std::string>& RegistrationStatuses() {
  static const std::set<std::string> kStatuses = {"registered", "registered_no_sso", "unregistered",
                                                  "pending",    "configuring",       "failed",
                                                  "error"};
  return kStatuses;
}

}  // namespace

// Order: parse (413 or 400), then Validate (400), then Register. A Register failure is a 500 or
// 499 with kCreateRegistrationError. The tests show that a body field the request type lacks, such
// as admin_panel_url, is ignored.
json_server::Response rest::CreateRegistration(json_server::Request& r) const {
  auto body = json_server::ParseBody<api::RegisterRequest>(r);
  if (!body.ok()) return BodyError(body.error());
  if (core::Error err = body->Validate()) {
    return BadRequest("invalid registration request parameters", err);
  }
  logic::RegistrationParams params;
  params.datacenter_url = body->datacenter_url;
  params.registration_name = body->registration_name;
  // An empty self-service panel URL leaves the params field untouched, so the controller never
  // receives an empty string for it.
  if (!body->self_service_panel_url.empty()) {
    params.self_service_panel_url = body->self_service_panel_url;
  }
  auto res = registration_controller->Register(r.ctx, params);
  if (!res.ok()) {
    return ServerError(r, "failed to create registration", api::kCreateRegistrationError,
                       res.error());
  }
  // The log names the id, datacenter URL and name, never the device code. The route is also
  // mounted with secret bodies, so the answer's body stays out of the request log.
  logcore::FromContext(r.ctx).Info(
      "registration has been started",
      {logcore::Str("id", res->id.String()), logcore::Str("dc-url", params.datacenter_url),
       logcore::Str("registration-name", params.registration_name)});
  api::RegisterResponse out;
  out.id = res->id.String();
  out.device_code = res->device_code;
  out.expires_in = res->expires_in;
  out.registration_type = res->registration_type.str();
  out.user_code = res->user_code;
  // The controller's verification_uri is sent under the name verification_uri_complete.
  out.verification_uri_complete = res->verification_uri;
  return {201, jsonrec::Encode(out)};
}

json_server::Response rest::ListRegistrations(json_server::Request& r) const {
  auto query = r.params();
  if (!query.ok()) return BadRequest("invalid query parameters", query.error());
  const std::string status = json_server::FirstValue(*query, "status");
  // Starts as an empty list so regs holds a value before either branch replaces it.
  core::Result<std::vector<logic::Registration>> regs = std::vector<logic::Registration>{};
  // With no status, or an empty one, every registration is listed.
  if (status.empty()) {
    regs = registration_controller->List(r.ctx);
  } else {
    if (RegistrationStatuses().count(status) == 0) {
      return BadRequest("invalid registration status", core::New("invalid registration status"));
    }
    regs = registration_controller->ListByStatus(r.ctx, logic::RegistrationStatus(status));
  }
  if (!regs.ok()) {
    return ServerError(r, "failed to list registrations", api::kListRegistrationsError,
                       regs.error());
  }
  // An empty result is answered 200 with [], not 404.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& reg : *regs) list.push_back(jsonrec::Encode(ToItem(std::move(reg))));
  return {200, std::move(list)};
}

json_server::Response rest::GetRegistration(json_server::Request& r) const {
  // A malformed id is a 400 before any lookup; a well-formed id with no row is a 404.
  auto id = parseUUID(r.vars()["id"]);
  if (!id.ok()) return BadRequest("invalid registration ID", id.error());
  auto reg = registration_controller->Get(r.ctx, *id);
  if (!reg.ok()) {
    if (IsNotFound(reg.error())) return NotFound(reg.error());
    return ServerError(r, "failed to get registration", api::kGetRegistrationError, reg.error());
  }
  return {200, jsonrec::Encode(ToItem(std::move(*reg)))};
}

json_server::Response rest::DeleteRegistration(json_server::Request& r) const {
  auto id = parseUUID(r.vars()["id"]);
  if (!id.ok()) return BadRequest("invalid registration ID", id.error());
  auto query = r.params();
  if (!query.ok()) return BadRequest("invalid query parameters", query.error());
  // A missing force parameter yields an empty string and so false: deletion without force.
  const bool force = ForceFlag(json_server::FirstValue(*query, "force"));
  if (core::Error err = registration_controller->Delete(r.ctx, *id, force)) {
    if (IsNotFound(err)) return NotFound(err);
    return ServerError(r, "failed to delete registration", api::kDeleteRegistrationError, err);
  }
  logcore::FromContext(r.ctx).Info("registration deleted",
                                   {logcore::Str("registration-id", id->String())});
  // Answers 200 with no body, where PATCH and POST /configuration answer 204.
  return {200, std::nullopt};
}

json_server::Response rest::UpdateRegistration(json_server::Request& r) const {
  // The body is parsed before the id. A request with both a bad body and a bad id is answered
  // about the body.
  auto body = json_server::ParseBody<api::UpdateRegistrationRequest>(r);
  if (!body.ok()) return BodyError(body.error());
  auto id = parseUUID(r.vars()["id"]);
  if (!id.ok()) return BadRequest("invalid registration ID", id.error());
  logcore::FromContext(r.ctx).Info("starting registration update",
                                   {logcore::Str("id", id->String())});
  // The body's URL is passed as received, an empty one included.
  if (core::Error err = registration_controller->UpdateSelfServicePanelURL(
          r.ctx, *id, body->self_service_panel_url)) {
    if (IsNotFound(err)) return NotFound(err);
    return ServerError(r, "failed to update registration", api::kUpdateRegistrationError, err);
  }
  return {204, std::nullopt};
}

json_server::Response rest::GetUserInfo(json_server::Request& r) const {
  // Both headers are checked before either is read. A request missing both is told about
  // x-auth-token, since that check comes first.
  if (r.header.Get("x-auth-token").empty()) {
    return ErrorAnswer(401, "invalid KPX token", api::kInvalidRequestParameters,
                       core::New("missing x-auth-token header"));
  }
  if (r.header.Get("X-Korvane-Token").empty()) {
    return ErrorAnswer(401, "invalid Korvane token", api::kInvalidRequestParameters,
                       core::New("missing X-Korvane-Token header"));
  }
  controller::UserInfoParams params;
  params.kpx_token = r.header.Get("x-auth-token");
  params.korvane_token = r.header.Get("X-Korvane-Token");
  auto info = user_info_controller->GetUserInfo(r.ctx, params);
  if (!info.ok()) {
    return ServerError(r, "failed to get user info", api::kUserInfoError, info.error());
  }
  return {200, jsonrec::Encode(*info)};
}

json_server::Response rest::UpdateConfiguration(json_server::Request& r) const {
  // Parsing is the only check here; the three fields go to the controller as received.
  auto body = json_server::ParseBody<api::UpdateConfigurationRequest>(r);
  if (!body.ok()) return BodyError(body.error());
  controller::UpdateConfigurationParams params;
  params.storage_policy_id = body->storage_policy_id;
  params.flavor = body->va_flavor;
  params.networks = body->va_networks;
  if (core::Error err = configuration_controller->UpdateConfiguration(r.ctx, params)) {
    return ServerError(r, "failed to update configuration", api::kUpdateConfigurationError, err);
  }
  return {204, std::nullopt};
}

json_server::Response rest::reconcileByName(json_server::Request& r,
                                            const std::string& name) const {
  // Reconcilers() may yield null. Then every name is unknown and the route answers 404, as it does
  // for a name the registry lacks.
  auto registry = registration_controller->Reconcilers();
  auto reconciler = registry ? registry->Get(name) : nullptr;
  if (!reconciler) {
    return ErrorAnswer(404, "unknown reconciler", api::kInvalidRequestParameters, core::New(name));
  }
  reconcile::StepRun run = reconcile::RunOne(r.ctx, *reconciler);
  if (run.error) {
    // A domain not yet provisioned is answered 409 with its own code and is not logged, unlike the
    // 5xx below.
    if (core::Is(run.error, reconcile::kDomainNotProvisioned)) {
      return ErrorAnswer(409,
                         "zarn velt domain has not been provisioned yet; register a cluster first",
                         api::kZarnVeltDomainNotProvisioned, run.error);
    }
    // The reconciler's name is logged after the route, ahead of the error.
    return ServerError(r, "failed to run reconciler", api::kReconcileError, run.error,
                       {logcore::Str("name", name)});
  }
  return {200, jsonrec::Encode(run.step)};
}

json_server::Response rest::ReconcileAll(json_server::Request& r) const {
  reconcile::AggregateResult all;
  // This handler has no error status: without a registry it answers 200 with no steps, and
  // otherwise 200 with whatever RunAll returns.
  if (auto registry = registration_controller->Reconcilers()) all.steps = registry->RunAll(r.ctx);
  logcore::FromContext(r.ctx).Info("reconcile-all completed",
                                   {logcore::Int("steps", static_cast<int64_t>(all.steps.size()))});
  return {200, jsonrec::Encode(all)};
}

json_server::Response rest::RedeployVA(json_server::Request& r) const {
  auto body = json_server::ParseBody<api::RedeployVARequest>(r);
  if (!body.ok()) return BodyError(body.error());
  // Here the id comes from the body, not the path. A malformed id is a 400; an empty tenant_uuid
  // is the next 400.
  auto id = parseUUID(body->registration_id);
  if (!id.ok()) return BadRequest("invalid registration_id", id.error());
  if (body->tenant_uuid.empty()) {
    return BadRequest("tenant_uuid is required", core::New("tenant_uuid must not be empty"));
  }
  auto res = registration_controller->RedeployVA(r.ctx, *id, body->tenant_uuid);
  if (!res.ok()) {
    if (IsNotFound(res.error())) return NotFound(res.error());
    return ServerError(r, "failed to trigger VA redeploy", api::kRedeployVAError, res.error());
  }
  api::RedeployVAResponse out;
  out.task_uuid = res->task_uuid;
  // Answers 202 with the task uuid the controller returned.
  return {202, jsonrec::Encode(out)};
}

std::vector<route> createRoutingTable(std::shared_ptr<const rest> r) {
  // Each handler keeps its own shared_ptr to the rest record, so the record lives as long as any
  // handler built from the table.
  auto bind = [r](json_server::Response (rest::*fn)(json_server::Request&) const) {
    return [r, fn](json_server::Request& req) { return ((*r).*fn)(req); };
  };
  // The name is fixed per route at table time, but looked up in the registry on every request.
  auto reconciler = [r](std::string name) {
    return [r, name](json_server::Request& req) { return r->reconcileByName(req, name); };
  };
  // The register route's bodies carry the device code: never logged.
  const json_server::HandleOptions secret{.secret_bodies = true};
  // Paths are relative; mountRoutes adds kBasePath. Only the register route uses the secret
  // option.
  return {
      {"POST", "/registrations", bind(&rest::CreateRegistration), secret},
      {"GET", "/registrations", bind(&rest::ListRegistrations), {}},
      {"GET", "/registrations/{id}", bind(&rest::GetRegistration), {}},
      {"DELETE", "/registrations/{id}", bind(&rest::DeleteRegistration), {}},
      {"PATCH", "/registrations/{id}", bind(&rest::UpdateRegistration), {}},
      {"GET", "/user_info", bind(&rest::GetUserInfo), {}},
      {"POST", "/configuration", bind(&rest::UpdateConfiguration), {}},
      {"POST", "/admin/reconcile-domain-admin-group", reconciler("domain-admin-group"), {}},
      {"POST", "/admin/reconcile-tenant-group-backfill", reconciler("tenant-group-backfill"), {}},
      {"POST", "/admin/reconcile-image-upload", reconciler("image-upload"), {}},
      {"POST",
       "/admin/reconcile-reader-support-operator-groups",
       reconciler("reader-support-operator-groups"),
       {}},
      {"POST", "/admin/reconcile-global-idp", reconciler("global-idp"), {}},
      {"POST", "/admin/reconcile-partner-access", reconciler("partner-access"), {}},
      {"POST",
       "/admin/reconcile-self-service-portal-url",
       reconciler("self-service-portal-url"),
       {}},
      {"POST", "/admin/reconcile-admin-panel-url", reconciler("admin-panel-url"), {}},
      {"POST", "/admin/reconcile-all", bind(&rest::ReconcileAll), {}},
      {"POST", "/va/redeploy", bind(&rest::RedeployVA), {}},
  };
}

void mountRoutes(server::Router& router, const std::vector<route>& routes) {
  for (const auto& rt : routes) {
    // e.g. "/registrations/{id}" is mounted as "/api/zarn-velt-connector/v1/registrations/{id}",
    // and the DELETE route is named "DELETE /api/zarn-velt-connector/v1/registrations/{id}".
    const std::string path = std::string(kBasePath) + rt.path;
    // The handler knows its route for its error records (one text per route, shared by its
    // requests).
    auto name = std::make_shared<const std::string>(rt.method + " " + path);
    auto handler = [name, h = rt.handler](json_server::Request& req) {
      // The name is stored on the request's context before the handler runs, so ServerError can
      // find it. The string is built once per route and shared by all its requests.
      req.ctx = core::WithValueRaw(req.ctx, &kRouteKey, name);
      return h(req);
    };
    json_server::HandlePath(router, rt.method, path, std::move(handler), rt.options);
  }
}

}  // namespace ctrlapiunit
