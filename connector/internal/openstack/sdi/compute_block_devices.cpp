#include "connector/internal/openstack/sdi/compute_block_devices.h"

#include <nlohmann/json.hpp>

namespace sdi {

namespace {

void PutText(nlohmann::json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

bool ServerOptsBlockDeviceExtra::empty() const {
  for (const std::string* v :
       {&backing_url, &image_hw_firmware_type, &image_hw_vif_model, &image_hw_disk_bus,
        &image_img_hide_hypervisor_id, &image_os_type, &image_os_distro, &linked_clone,
        &logical_block_size, &physical_block_size, &size_mb, &qkhardware}) {
    if (!v->empty()) return false;
  }
  return true;
}

core::Result<nlohmann::json> ServerOptsBlockDeviceExt::ToMap() const {
  if (source_type.empty()) return core::New("block device has no source_type");
  nlohmann::json o = nlohmann::json::object();
  o["source_type"] = source_type;
  PutText(o, "uuid", uuid);
  o["boot_index"] = boot_index;
  o["delete_on_termination"] = delete_on_termination;
  PutText(o, "destination_type", destination_type);
  PutText(o, "guest_format", guest_format);
  if (volume_size > 0) o["volume_size"] = volume_size;
  PutText(o, "device_type", device_type);
  PutText(o, "disk_bus", disk_bus);
  PutText(o, "volume_type", volume_type);
  PutText(o, "tag", tag);
  if (!qk_extra.empty()) {
    const ServerOptsBlockDeviceExtra& x = qk_extra;
    nlohmann::json e = nlohmann::json::object();
    PutText(e, "backing_url", x.backing_url);
    PutText(e, "image_hw_firmware_type", x.image_hw_firmware_type);
    PutText(e, "image_hw_vif_model", x.image_hw_vif_model);
    PutText(e, "image_hw_disk_bus", x.image_hw_disk_bus);
    PutText(e, "image_img_hide_hypervisor_id", x.image_img_hide_hypervisor_id);
    PutText(e, "image_os_type", x.image_os_type);
    PutText(e, "image_os_distro", x.image_os_distro);
    PutText(e, "linked_clone", x.linked_clone);
    PutText(e, "logical_block_size", x.logical_block_size);
    PutText(e, "physical_block_size", x.physical_block_size);
    PutText(e, "size_mb", x.size_mb);
    PutText(e, "qkhardware", x.qkhardware);
    o["qk_extra"] = std::move(e);
  }
  return o;
}

core::Result<nlohmann::json> serverCreateOptsBlockDevicesExt::ToServerCreateMap() const {
  if (!base_) return core::New("server create request is missing");
  auto body = base_->ToServerCreateMap();
  if (!body.ok()) return body.error();
  auto server = body->find("server");
  if (server == body->end() || !server->is_object()) {
    return core::New("server create request has no \"server\" object");
  }
  nlohmann::json devices = nlohmann::json::array();
  for (const ServerOptsBlockDeviceExt& d : block_devices_) {
    auto m = d.ToMap();
    if (!m.ok()) return m.error();
    devices.push_back(std::move(*m));
  }
  (*server)["block_device_mapping_v2"] = std::move(devices);
  return body;
}

}  // namespace sdi
