/*
 * Gives the server record its wait, fault and status helpers, and supplies the predicates that
 * decide when a polled server is done. Each predicate gets the latest get's server, or null
 * together with the get's error, and returns whether to stop and with what error. The JSON codec
 * runs the base object, the extended status, the extended attributes and the two metadata tables
 * over one object, in that order.
 */
#include "connector/internal/openstack/sdi/compute_server.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/jsonrec/record.h"
#include "pkg/jsonrec/text_value.h"

namespace sdi {

constexpr auto JsonFields(jsonrec::Tag<QKImageMetadata>) {
  // Each value of the map is read and written through TextValue.
  return jsonrec::Fields(jsonrec::Optional("image_metadata", &QKImageMetadata::image_metadata)
                             .With(jsonrec::Each<jsonrec::TextValue>{}));
}

constexpr auto JsonFields(jsonrec::Tag<GuestAgentMetadata>) {
  return jsonrec::Fields(jsonrec::Optional("guest_agent", &GuestAgentMetadata::guest_agent)
                             .With(jsonrec::Each<jsonrec::TextValue>{}));
}

ServerWaitResult Server::Wait(const core::Context& ctx, const ServerPredicate& predicate,
                              const std::vector<WaitOption>& opts) const {
  ComputeServiceServers::WaitResult r = compute.Servers().Wait(ctx, id, predicate, opts);
  // r.server is empty when no get succeeded, and this record is returned in its place.
  ServerWaitResult out{r.server ? std::move(*r.server) : *this, std::move(r.error)};
  return out;
}

core::Error Server::FaultAsError() const {
  // A server without a fault still gives an error, built from a default fault. For example, code
  // 500 with message "No valid host" and no details gives "server fault 500: No valid host".
  const nova::Fault f = fault.value_or(nova::Fault{});
  std::string text = "server fault " + std::to_string(f.code);
  if (!f.message.empty()) text += ": " + f.message;
  if (!f.details.empty()) text += ": " + f.details;
  return core::New(std::move(text));
}

bool Server::IsShelved() const { return status == "SHELVED" || status == "SHELVED_OFFLOADED"; }

bool Server::StatusAllowsShelving() const {
  return status == "ACTIVE" || status == "PAUSED" || status == "SHUTOFF" || status == "SUSPENDED";
}

std::pair<bool, core::Error> ServerCreationFinished(const Server* s, const core::Error& get_err) {
  // A failed get ends the creation wait at once with that get's error.
  if (!s) return {true, get_err};
  if (s->status == "BUILD") return {false, core::New("server is still building")};
  if (s->status == "ACTIVE" || s->status == "SHUTOFF") return {true, {}};
  if (s->status == "ERROR") return {true, s->FaultAsError()};
  return {true, core::New("unexpected server status " + s->status)};
}

std::pair<bool, core::Error> ServerDeletionFinished(const Server* s, const core::Error& get_err) {
  if (!s) {
    // A 404 means the server is gone, which is the goal; any other get error ends the wait with
    // that error.
    if (httperr::StatusOf(Cause(get_err)) == 404) return {true, {}};
    return {true, get_err};
  }
  if (s->task_state == "deleting") return {false, core::New("server is still deleting")};
  // A DELETED server that the get still returns keeps the wait polling until the get answers 404.
  if (s->status == "DELETED") return {false, core::New("server is deleted but still visible")};
  if (s->status == "ERROR") return {true, s->FaultAsError()};
  return {true, core::New("unexpected status " + s->status +
                          " while waiting for deletion of server " + s->id)};
}

std::pair<bool, core::Error> ServerUnshelvingFinished(const Server* s, const core::Error& get_err) {
  if (!s) return {true, get_err};
  if (s->status == "ACTIVE") return {true, {}};
  if (s->status == "ERROR") return {true, s->FaultAsError()};
  // Every status other than ACTIVE and ERROR keeps polling, for example SHELVED_OFFLOADED while
  // the unshelve is still running.
  return {false, core::New("server is still not unshelved (" + s->status + ")")};
}

ServerPredicate ServerHasStatus(std::vector<std::string> statuses) {
  return [statuses = std::move(statuses)](
             const Server* s, const core::Error& get_err) -> std::pair<bool, core::Error> {
    if (!s) return {true, get_err};
    // Membership is checked before the ERROR case, so a list that includes ERROR, as the deletable
    // statuses do, accepts an errored server as done.
    if (std::find(statuses.begin(), statuses.end(), s->status) != statuses.end()) return {true, {}};
    if (s->status == "ERROR") return {true, s->FaultAsError()};
    return {false, core::New("server has inappropriate status " + s->status)};
  };
}

}  // namespace sdi

// The base object, its extensions and the cluster's members, each by its own table, from the
// same object.
core::Error jsonrec::ValueCodec<sdi::Server>::Decode(const nlohmann::json& j, sdi::Server& out,
                                                     const Caps& caps) {
  // Each table runs only when the previous one succeeded, so the error of the first failing table
  // is returned.
  core::Error err = ValueCodec<nova::Server>::Decode(j, out, caps);
  if (!err) err = ValueCodec<nova::ServerExtendedStatus>::Decode(j, out, caps);
  if (!err) err = ValueCodec<nova::ServerExtendedAttributes>::Decode(j, out, caps);
  if (!err) err = DecodeFields(j, static_cast<sdi::QKImageMetadata&>(out));
  if (!err) err = DecodeFields(j, static_cast<sdi::GuestAgentMetadata&>(out));
  return err;
}

void jsonrec::ValueCodec<sdi::Server>::Encode(nlohmann::json& j, const sdi::Server& value) {
  nlohmann::json part;
  // The base object is written straight into j, and each later part is merged in with update, so a
  // key written by a later table replaces the same key from an earlier one.
  ValueCodec<nova::Server>::Encode(j, value);
  ValueCodec<nova::ServerExtendedStatus>::Encode(part, value);
  j.update(part);
  ValueCodec<nova::ServerExtendedAttributes>::Encode(part, value);
  j.update(part);
  EncodeFields(part, static_cast<const sdi::QKImageMetadata&>(value));
  j.update(part);
  EncodeFields(part, static_cast<const sdi::GuestAgentMetadata&>(value));
  j.update(part);
}
