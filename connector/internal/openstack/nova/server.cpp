/*
 * Maps the server record of the compute service and its extension records to their JSON keys.
 * Fault and AttachedVolume are read as members of Server. ServerExtendedStatus and
 * ServerExtendedAttributes each read their own prefixed keys from the same server object, so one
 * answer can be decoded up to three times. Several members are kept as the service's JSON text
 * rather than parsed into records.
 */
#include "connector/internal/openstack/nova/server.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/nova/wire.h"
#include "pkg/jsonrec/raw_text.h"
#include "pkg/jsonrec/record.h"
#include "pkg/jsonrec/text_value.h"

namespace nova {

constexpr auto JsonFields(jsonrec::Tag<Fault>) {
  using jsonrec::Optional;
  // A fault code must be an integer; the tests expect a string code to fail with the path
  // fault.code.
  return jsonrec::Fields(Optional("code", &Fault::code), Optional("created", &Fault::created),
                         Optional("details", &Fault::details),
                         Optional("message", &Fault::message));
}

constexpr auto JsonFields(jsonrec::Tag<AttachedVolume>) {
  using jsonrec::Optional;
  // delete_on_termination belongs to each entry of "os-extended-volumes:volumes_attached".
  return jsonrec::Fields(Optional("id", &AttachedVolume::id),
                         Optional("delete_on_termination", &AttachedVolume::delete_on_termination));
}

// "hostid" is read for services that spell it so; "hostId", read after it, wins when both
// come.
constexpr auto JsonFields(jsonrec::Tag<Server>) {
  using jsonrec::Optional;
  using jsonrec::RawText;
  using S = Server;
  // Both host id spellings write to host_id, so their order decides which one wins. image goes
  // through ObjectText, and the tests expect the "" of a volume-booted server to read as "{}".
  // flavor, addresses, links and security_groups are kept as compact JSON text. Each metadata
  // value that is not text is kept as its JSON text. adminPass goes into a Secret.
  return jsonrec::Fields(
      Optional("id", &S::id), Optional("tenant_id", &S::tenant_id),
      Optional("user_id", &S::user_id), Optional("name", &S::name),
      Optional("updated", &S::updated), Optional("created", &S::created),
      Optional("hostid", &S::host_id), Optional("hostId", &S::host_id),
      Optional("status", &S::status), Optional("progress", &S::progress),
      Optional("accessIPv4", &S::access_ipv4), Optional("accessIPv6", &S::access_ipv6),
      Optional("image", &S::image).With(ObjectText{}),
      Optional("flavor", &S::flavor).With(RawText{}),
      Optional("addresses", &S::addresses).With(RawText{}),
      Optional("metadata", &S::metadata).With(jsonrec::Each<jsonrec::TextValue>{}),
      Optional("links", &S::links).With(RawText{}), Optional("key_name", &S::key_name),
      Optional("adminPass", &S::admin_pass),
      Optional("security_groups", &S::security_groups).With(RawText{}),
      Optional("os-extended-volumes:volumes_attached", &S::attached_volumes),
      Optional("fault", &S::fault), Optional("tags", &S::tags),
      Optional("server_groups", &S::server_groups));
}

constexpr auto JsonFields(jsonrec::Tag<ServerExtendedStatus>) {
  using jsonrec::Optional;
  using S = ServerExtendedStatus;
  // The OS-EXT-STS keys sit at the top level of the server object, not in a nested record.
  return jsonrec::Fields(Optional("OS-EXT-STS:task_state", &S::task_state),
                         Optional("OS-EXT-STS:vm_state", &S::vm_state),
                         Optional("OS-EXT-STS:power_state", &S::power_state));
}

constexpr auto JsonFields(jsonrec::Tag<ServerExtendedAttributes>) {
  using jsonrec::Optional;
  using A = ServerExtendedAttributes;
  // The tests expect a launch index of 0 to decode as 0 while a missing hostname stays unset.
  return jsonrec::Fields(Optional("OS-EXT-SRV-ATTR:host", &A::host),
                         Optional("OS-EXT-SRV-ATTR:instance_name", &A::instance_name),
                         Optional("OS-EXT-SRV-ATTR:hypervisor_hostname", &A::hypervisor_hostname),
                         Optional("OS-EXT-SRV-ATTR:reservation_id", &A::reservation_id),
                         Optional("OS-EXT-SRV-ATTR:launch_index", &A::launch_index),
                         Optional("OS-EXT-SRV-ATTR:ramdisk_id", &A::ramdisk_id),
                         Optional("OS-EXT-SRV-ATTR:kernel_id", &A::kernel_id),
                         Optional("OS-EXT-SRV-ATTR:hostname", &A::hostname),
                         Optional("OS-EXT-SRV-ATTR:root_device_name", &A::root_device_name),
                         Optional("OS-EXT-SRV-ATTR:user_data", &A::user_data));
}

}  // namespace nova

JSONREC_DEFINE_TABLE_CODEC(nova::Server)
JSONREC_DEFINE_TABLE_CODEC(nova::ServerExtendedStatus)
JSONREC_DEFINE_TABLE_CODEC(nova::ServerExtendedAttributes)
