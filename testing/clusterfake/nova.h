// Nova: a stateful compute service (Compute API v2.1) on the Keystone fake's server, at the
// "compute" endpoint of its catalog (kPath, which SdiEnv adds). Every route needs a valid
// token (Keystone::Route) and the microversion the fake expects ("2.70" unless set), read as
// the service reads it (OpenStack-API-Version "compute <v>" first, X-OpenStack-Nova-API-Version
// without it): a request with another version is answered 406 (the fake serves a single
// version), one without any is served as the service serves it, at 2.1 (the fake's answers
// stay those of its own version, but name 2.1).
//
//   clusterfake::Nova nova(env.keystone, &env.clock);
//   nova.SetCreateScript({{"BUILD"}, {"BUILD"}, {"SHUTOFF"}});
//   std::string id = nova.AddServer("vm-1", "REBOOT");
//   nova.ScriptServer(id, {{"REBOOT"}, {"ACTIVE"}});
//
// A server shows what an administrator sees at this microversion: its "self" and "bookmark"
// links, "host_status", the embedded flavor (m1.small for AddServer) and its first launch time
// once it was ACTIVE.
// Every answer names the version it served (OpenStack-API-Version, X-OpenStack-Nova-API-Version
// and two Vary lines, one per header); a server created without networks has no
// "security_groups"; error bodies are keyed by status as the service keys them ("badRequest",
// "itemNotFound", "conflictingRequest", ...).
//
// A create request is checked as the service checks it at this microversion: "networks" is
// required ("auto", "none" or a list of {uuid | port, fixed_ip, tag}); "flavorRef" must name a
// flavor added with AddFlavor (400 otherwise), which the server embeds as the service does
// (vcpus, ram, disk, ephemeral, swap, original_name, extra_specs); each
// "block_device_mapping_v2" entry takes only the service's keys (and the cluster's
// "qk_extra"), a known source and destination type, and an image-to-volume entry needs a
// volume_size; "metadata" holds texts of at most 255 characters; "user_data" is Base64 of at
// most 65535 characters.
//
// The server list filters by "status", "name" (a regular expression found in the name, as
// the service reads it: "^vm-1$" is that name only, "vm" any name with it) and, with a true
// "all_tenants", by "tenant_id"; without "all_tenants" it lists the servers of the token's
// project, as the service does (every server for a token without a project). A server belongs
// to the project of the token that created it ("p-tenant" for a token without one, and for
// AddServer; set another with SetServerField "tenant_id").
//
// The flavor list answers as the service answers an administrator: the public flavors unless
// "is_public" is "none" (all) or false (the private ones). The hypervisor list shows a
// hypervisor's "servers" only with a true "with_servers".
//
// Servers follow a status script: each GET of a server takes the next step of its script and
// shows it (the last step stays). A step sets the status (empty: unchanged; the vm_state and
// power_state follow it), the task state (empty: none) and, for ERROR, the fault; a step that
// is `gone` makes the server disappear (404 from then on). A created server starts in BUILD
// with the create script (default: BUILD, then ACTIVE). A DELETE gives the delete script
// (default: task state "deleting", then gone). ScheduleServer gives steps on the clock
// instead: each shows from its time on, to every read (get, list, ServerObject).
//
// The actions follow the service's server state machine. os-stop needs vm_state active or
// error, os-start stopped, shelve active, stopped, paused or suspended, unshelve shelved or
// shelved_offloaded, and each no task in progress; otherwise 409 "Cannot 'stop' instance <id>
// while it is in vm_state paused" (or "... in task_state powering-off"). An accepted action
// sets its first task state at once; the rest of the transition follows one GET per state
// (transition time 0, the default) or one SetTransitionTime per state on the clock:
//   stop:      powering-off, SHUTOFF
//   start:     powering-on, ACTIVE
//   shelve:    shelving, shelving_image_pending_upload, shelving_image_uploading,
//              SHELVED with shelving_offloading, SHELVED_OFFLOADED (offloaded at once, as
//              with shelved_offload_time 0); a server booted from a volume (its "image" is
//              "", as a create with a boot volume leaves it) goes shelving,
//              shelving_offloading, SHELVED_OFFLOADED without being SHELVED
//   unshelve:  unshelving, spawning, ACTIVE
// Server, flavor and
// hypervisor lists are paged as the service pages them: at most SetPageSize items, a
// "<items>_links" next link whenever a page is full, "marker" and "limit" in the query.
// With block storage attached (AttachBlockStorage, as Cluster does), a create makes a volume of
// the block storage fake for each block device whose destination is a volume (from an image or
// blank), in use by the server and listed in its "os-extended-volumes:volumes_attached"; when
// the server is gone, the volumes with delete_on_termination go with it and the others become
// available. A requested "config_drive" shows as "True".
// Quota sets carry the seven counters of this microversion; an update with any other key is
// refused with 400. The service keeps a record of a project's limits only once one was set
// (a read keeps none); DELETE os-quota-sets/{project} removes it (202, also without one).
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/clocking/clock.h"
#include "testing/clusterfake/keystone.h"
#include "testing/httpfake/fake_server.h"

namespace clusterfake {

struct Inventory;
class Cinder;

class Nova {
 public:
  static constexpr const char* kPath = "/compute/v2.1";

  struct Fault {
    int code = 500;
    std::string message;
    std::string details;
  };
  struct Step {
    std::string status;
    std::string task_state{};
    std::optional<Fault> fault{};
    bool gone = false;
  };
  static Step Gone() { return Step{"", "", std::nullopt, true}; }

  Nova(Keystone& keystone, clocking::Clock* clock = nullptr);
  ~Nova();

  // The microversion every request must ask for.
  void SetMicroversion(std::string version);
  // Lists answer at most `n` items per page (0: all in one page).
  void SetPageSize(size_t n);

  // The next request of `method` and `path` whose query contains `query_part` is answered
  // with `status` (a compute fault) instead of being served.
  void FailOnce(const std::string& method, const std::string& path, const std::string& query_part,
                int status);

  // Servers.
  void SetCreateScript(std::vector<Step> steps);
  void SetDeleteScript(std::vector<Step> steps);
  // A server in `status` (with `task_state`) of the fake's project; returns its id.
  std::string AddServer(const std::string& name, const std::string& status = "ACTIVE",
                        const std::string& task_state = "");
  void ScriptServer(const std::string& id, std::vector<Step> steps);
  // Steps that the server shows from the given time from now on (on the fake's clock), in
  // place of the rest of a transition under way.
  void ScheduleServer(const std::string& id,
                      std::vector<std::pair<clocking::Duration, Step>> steps);
  // How long each state of an action's transition lasts on the clock; zero (the default):
  // each GET of the server shows the next state.
  void SetTransitionTime(clocking::Duration d);
  // Sets a member of the server's object (for example the cluster's "image_metadata").
  void SetServerField(const std::string& id, const std::string& key, const nlohmann::json& value);
  // The server's current object; null when there is none (or it is gone).
  nlohmann::json ServerObject(const std::string& id) const;

  // Flavors and hypervisors, as full objects of the detail lists.
  void AddFlavor(const nlohmann::json& flavor);
  void AddHypervisor(const nlohmann::json& hypervisor);

  // Quotas of a project: sets the limit and the use of one counter.
  void SetQuota(const std::string& project, const std::string& key, int64_t limit,
                int64_t in_use = 0);
  // The limit of one counter; -2 when the counter is unknown.
  int64_t QuotaLimit(const std::string& project, const std::string& key) const;
  // The "server" object of every create request that reached the fake, in order.
  std::vector<nlohmann::json> CreateRequests() const;
  // Boot volumes are made in (and removed from) `cinder` from now on; it must outlive this
  // fake's use.
  void AttachBlockStorage(Cinder* cinder);

  // Adds every resource this fake holds to `inv` (see inventory.h).
  void Snapshot(Inventory& inv) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace clusterfake
