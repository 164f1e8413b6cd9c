// Neutron: the cluster's networking service (Networking API v2.0) on a Keystone fake's
// server, registered in its catalog as the service of type "network" (endpoints
// <base>/network, resources below <base>/network/v2.0/). It keeps networks, security groups
// and their rules, floating IPs, IPsec site connections, QoS policies with their
// bandwidth-limit rules, RBAC policies, subnets, ports, routers and the quotas of each
// project, and answers as the API
// reference writes it: lists filtered by their query and paged with "limit" and "marker",
// each full page naming the next one in "<collection>_links"; errors as
// {"NeutronError": {"type", "message", "detail"}}.
//
//   httpfake::Server server;
//   clusterfake::Keystone keystone(server, &clock);
//   clusterfake::Neutron neutron(keystone);
//   std::string net = neutron.Add("networks", {{"name", "public"}});
//   neutron.SetPageSize(2);
//   neutron.Inject("DELETE", "networks/" + net, {httpfake::Reply::Status(503)});
//   ... run the client against keystone.AuthURL() ...
//   EXPECT_EQ(neutron.Quota("p1")["floatingip"], 5);
//
// Objects carry the standard attributes (description, tags, created_at, updated_at,
// revision_number) but for the RBAC policies (none of them) and the IPsec site connections (a
// description only); security group rules take no tags.
// Routes need a valid token (Keystone::Route). Answers: 201 for a create, 200 for an update,
// 204 for a delete, 404 for an id that does not exist (with the service's type, such as
// "NetworkNotFound"), 409 for a security group rule ("SecurityGroupRuleExists"), a
// bandwidth-limit rule of a direction or an RBAC policy that exists already, 400 for a body
// without its object, a member the service does not know ("Unrecognized attribute(s)"), a
// missing required member, a value outside its choices (direction, ethertype, action), a port
// range without a protocol or upside down, an unknown quota counter or a counter below -1.
// GET quotas lists the projects whose quotas were set (each with all its counters and
// "project_id"); DELETE quotas/{project} returns a project to the defaults (204; 404
// "TenantQuotaNotFound" when none was set).
// List filters match texts exactly and booleans in any case. As the service does on a
// project's first use, a project gets its "default" security group, with the service's
// allow-all rules, when it has none yet and a list of security groups is filtered by it or a
// port of its own is made (over HTTP or by Add; not a port the service owns, "network:*").
// A port created over HTTP is put into that group unless it names its groups or turns port
// security off; ports that tests Add keep the members they are given. A rule for every port
// (1-65535) of a protocol with ports is kept, and listed, without a port range.
//
// A network is external ("router:external") exactly while an access_as_external RBAC policy
// names it: one stored external gets the policy for "*", the first policy makes a network
// external and deleting the last one makes it internal again.
//
// Deletions refuse, with the service's 409, what is still in use: a network with a port
// other than its DHCP ports (a router's interface, a server's or another project's port:
// "NetworkInUse"), a subnet with such an address ("SubnetInUse"), a router with interfaces
// ("RouterInUse") and a router's interface through the port API ("ServicePortInUse"). A
// network takes its subnets and DHCP ports with it; a port leaves its floating IP
// unassociated. PUT routers/{id}/remove_router_interface (by "port_id" or "subnet_id") removes
// the interface's port, 404 when the router has no such interface, 409 while a floating IP
// reaches a port on that network through the router ("RouterInterfaceInUseByFloatingIP").
// Subnets and routers are not created over HTTP: tests add them. POST ports makes a port on an
// existing network (404 "NetworkNotFound" otherwise) with an address of its first subnet.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/clusterfake/keystone.h"

namespace clusterfake {

struct Inventory;

class Neutron {
 public:
  // Adds the network service to `keystone`'s catalog and serves its routes.
  explicit Neutron(Keystone& keystone);

  // The path of the resources on the server: "/network/v2.0/".
  static std::string Root();

  // Stores an object of a collection ("networks", "security-groups", "security-group-rules",
  // "floatingips", "ipsec-site-connections", "qos-policies", "rbac-policies", "subnets",
  // "ports", "routers") as the service
  // would create it: members the object lacks get the service's defaults, an object without
  // "id" gets a new one. Returns the id.
  std::string Add(const std::string& collection, nlohmann::json object);
  // Joins a router to a subnet as the service does: a port of the router's project on the
  // subnet's network, owned by "network:router_interface"; returns the port's id.
  std::string AddRouterInterface(const std::string& router_id, const std::string& subnet_id);
  // Stores a bandwidth-limit rule of an existing QoS policy; returns its id.
  std::string AddBandwidthLimitRule(const std::string& policy_id, nlohmann::json rule);
  // Removes an object as its owner would (a port, a router's interface port), without the
  // service's in-use checks; false when there is none.
  bool Remove(const std::string& collection, const std::string& id);
  // The stored object; none when there is no such id.
  std::optional<nlohmann::json> Get(const std::string& collection, const std::string& id) const;
  size_t Count(const std::string& collection) const;
  std::vector<nlohmann::json> BandwidthLimitRules(const std::string& policy_id) const;
  // Sets counters of the project's network quota, as an update would.
  void SetQuota(const std::string& project_id, const nlohmann::json& counters);
  // All 16 counters of the project's network quota: the defaults where not updated.
  nlohmann::json Quota(const std::string& project_id) const;
  // Adds every resource this fake holds to `inv` (see inventory.h).
  void Snapshot(Inventory& inv) const;

  // The service without the extension `alias` (GET extensions no longer names it). Without
  // "vpnaas" the IPsec site connections answer 404 and the VPN quota counters are unknown
  // (400); without "vpn-endpoint-groups", "trunk" or "rbac-policies" their counter is.
  void RemoveExtension(const std::string& alias);

  // Lists are answered in pages of at most `n` items (0, the default: as many as the
  // request's limit asks, all without one).
  void SetPageSize(size_t n);

  // Replies for the next requests of `method` and `path` (below Root(), decoded:
  // "networks/n1"), before any other handling.
  void Inject(const std::string& method, const std::string& path,
              std::vector<httpfake::Reply> replies);

 private:
  struct State;
  std::shared_ptr<State> state_;
  Keystone& keystone_;
};

}  // namespace clusterfake
