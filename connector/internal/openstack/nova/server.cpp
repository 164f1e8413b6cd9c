#include "connector/internal/openstack/nova/server.h"

#include "connector/internal/openstack/nova/fields.h"

namespace nova {

void from_json(const nlohmann::json& j, Fault& f) {
  f.code = Member<int>(j, "code");
  f.created = Member<std::string>(j, "created");
  f.details = Member<std::string>(j, "details");
  f.message = Member<std::string>(j, "message");
}

void from_json(const nlohmann::json& j, AttachedVolume& v) {
  v.id = Member<std::string>(j, "id");
  v.delete_on_termination = Member<bool>(j, "delete_on_termination");
}

void from_json(const nlohmann::json& j, Server& s) {
  s.id = Member<std::string>(j, "id");
  s.tenant_id = Member<std::string>(j, "tenant_id");
  s.user_id = Member<std::string>(j, "user_id");
  s.name = Member<std::string>(j, "name");
  s.updated = Member<std::string>(j, "updated");
  s.created = Member<std::string>(j, "created");
  s.host_id = Member<std::string>(j, Present(j, "hostId") ? "hostId" : "hostid");
  s.status = Member<std::string>(j, "status");
  s.progress = Member<int>(j, "progress");
  s.access_ipv4 = Member<std::string>(j, "accessIPv4");
  s.access_ipv6 = Member<std::string>(j, "accessIPv6");
  auto image = j.find("image");
  s.image = (image == j.end() || !image->is_object()) ? "{}" : image->dump();
  s.flavor = RawMember(j, "flavor", "{}");
  s.addresses = RawMember(j, "addresses", "{}");
  s.metadata = TextMapMember(j, "metadata");
  s.links = RawMember(j, "links", "[]");
  s.key_name = Member<std::string>(j, "key_name");
  s.admin_pass = core::Secret(Member<std::string>(j, "adminPass"));
  s.security_groups = RawMember(j, "security_groups", "[]");
  s.attached_volumes =
      Member<std::vector<AttachedVolume>>(j, "os-extended-volumes:volumes_attached");
  s.fault = OptionalMember<Fault>(j, "fault");
  s.tags = OptionalMember<std::vector<std::string>>(j, "tags");
  s.server_groups = OptionalMember<std::vector<std::string>>(j, "server_groups");
}

void from_json(const nlohmann::json& j, ServerExtendedStatus& s) {
  s.task_state = Member<std::string>(j, "OS-EXT-STS:task_state");
  s.vm_state = Member<std::string>(j, "OS-EXT-STS:vm_state");
  s.power_state = Member<int>(j, "OS-EXT-STS:power_state");
}

void from_json(const nlohmann::json& j, ServerExtendedAttributes& a) {
  a.host = Member<std::string>(j, "OS-EXT-SRV-ATTR:host");
  a.instance_name = Member<std::string>(j, "OS-EXT-SRV-ATTR:instance_name");
  a.hypervisor_hostname = Member<std::string>(j, "OS-EXT-SRV-ATTR:hypervisor_hostname");
  a.reservation_id = OptionalMember<std::string>(j, "OS-EXT-SRV-ATTR:reservation_id");
  a.launch_index = OptionalMember<int>(j, "OS-EXT-SRV-ATTR:launch_index");
  a.ramdisk_id = OptionalMember<std::string>(j, "OS-EXT-SRV-ATTR:ramdisk_id");
  a.kernel_id = OptionalMember<std::string>(j, "OS-EXT-SRV-ATTR:kernel_id");
  a.hostname = OptionalMember<std::string>(j, "OS-EXT-SRV-ATTR:hostname");
  a.root_device_name = OptionalMember<std::string>(j, "OS-EXT-SRV-ATTR:root_device_name");
  a.user_data = OptionalMember<std::string>(j, "OS-EXT-SRV-ATTR:user_data");
}

}  // namespace nova
