/*
 * Turns block-device entries into the "block_device_mapping_v2" array of a server create body.
 * Each entry is encoded from its field table, with its hints nested under "qk_extra". The wrapper
 * first asks the wrapped builder for its whole body, then puts the encoded array inside that
 * body's "server" object. One bad entry fails the whole body.
 */
#include "connector/internal/openstack/sdi/compute_block_devices.h"

#include <nlohmann/json.hpp>

#include "pkg/jsonrec/record.h"

namespace sdi {

// All twelve hints are strings under OmitEmpty, so when none is set the nested object has no keys,
// which lets "qk_extra" itself be dropped by the table below.
constexpr auto JsonFields(jsonrec::Tag<ServerOptsBlockDeviceExtra>) {
  using jsonrec::OmitEmpty;
  using X = ServerOptsBlockDeviceExtra;
  return jsonrec::Fields(
      OmitEmpty("backing_url", &X::backing_url),
      OmitEmpty("image_hw_firmware_type", &X::image_hw_firmware_type),
      OmitEmpty("image_hw_vif_model", &X::image_hw_vif_model),
      OmitEmpty("image_hw_disk_bus", &X::image_hw_disk_bus),
      OmitEmpty("image_img_hide_hypervisor_id", &X::image_img_hide_hypervisor_id),
      OmitEmpty("image_os_type", &X::image_os_type),
      OmitEmpty("image_os_distro", &X::image_os_distro),
      OmitEmpty("linked_clone", &X::linked_clone),
      OmitEmpty("logical_block_size", &X::logical_block_size),
      OmitEmpty("physical_block_size", &X::physical_block_size), OmitEmpty("size_mb", &X::size_mb),
      OmitEmpty("qkhardware", &X::qkhardware));
}

// "qk_extra" is left out when no hint is set.
constexpr auto JsonFields(jsonrec::Tag<ServerOptsBlockDeviceExt>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using D = ServerOptsBlockDeviceExt;
  // source_type is the only Required key; boot_index and delete_on_termination use Optional
  // instead of OmitEmpty, so index 0 and false are still written.
  return jsonrec::Fields(
      jsonrec::Required("source_type", &D::source_type), OmitEmpty("uuid", &D::uuid),
      Optional("boot_index", &D::boot_index),
      Optional("delete_on_termination", &D::delete_on_termination),
      OmitEmpty("destination_type", &D::destination_type),
      OmitEmpty("guest_format", &D::guest_format), OmitEmpty("volume_size", &D::volume_size),
      OmitEmpty("device_type", &D::device_type), OmitEmpty("disk_bus", &D::disk_bus),
      OmitEmpty("volume_type", &D::volume_type), OmitEmpty("tag", &D::tag),
      OmitEmpty("qk_extra", &D::qk_extra));
}

core::Result<nlohmann::json> ServerOptsBlockDeviceExt::ToMap() const {
  // Checked here so that an entry without a source fails with this message before any encoding is
  // tried.
  if (source_type.empty()) return core::New("block device has no source_type");
  return jsonrec::Encode<nlohmann::json>(*this);
}

core::Result<nlohmann::json> serverCreateOptsBlockDevicesExt::ToServerCreateMap() const {
  if (!base_) return core::New("server create request is missing");
  auto body = base_->ToServerCreateMap();
  if (!body.ok()) return body.error();
  auto server = body->find("server");
  if (server == body->end() || !server->is_object()) {
    return core::New("server create request has no \"server\" object");
  }
  // Starts as an empty array, so a wrapper with no entries still writes "block_device_mapping_v2":
  // [] into the body.
  nlohmann::json devices = nlohmann::json::array();
  for (const ServerOptsBlockDeviceExt& d : block_devices_) {
    auto entry = d.ToMap();
    if (!entry.ok()) return entry.error();
    devices.push_back(std::move(*entry));
  }
  (*server)["block_device_mapping_v2"] = std::move(devices);
  return body;
}

}  // namespace sdi
