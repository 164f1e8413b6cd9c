// Block devices of a server create request: the entries of "block_device_mapping_v2" with
// the cluster's own hints under "qk_extra", and the wrapper that adds them to any create
// request.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/nova/server_create_opts.h"
#include "pkg/core/result.h"

namespace sdi {

// The cluster's block-device hints; each is sent only when set.
struct ServerOptsBlockDeviceExtra {
  std::string backing_url{};
  std::string image_hw_firmware_type{};
  std::string image_hw_vif_model{};
  std::string image_hw_disk_bus{};
  std::string image_img_hide_hypervisor_id{};
  std::string image_os_type{};
  std::string image_os_distro{};
  std::string linked_clone{};
  std::string logical_block_size{};
  std::string physical_block_size{};
  std::string size_mb{};
  std::string qkhardware{};

  friend bool operator==(const ServerOptsBlockDeviceExtra&,
                         const ServerOptsBlockDeviceExtra&) = default;
};

// One entry of "block_device_mapping_v2". boot_index and delete_on_termination are always
// sent; the other keys only when set.
struct ServerOptsBlockDeviceExt {
  std::string source_type{};  // required: "image", "volume", "snapshot" or "blank"
  std::string uuid{};
  int boot_index = 0;  // -1: not bootable
  bool delete_on_termination = false;
  std::string destination_type{};  // "volume" or "local"
  std::string guest_format{};
  int volume_size = 0;  // GiB
  std::string device_type{};
  std::string disk_bus{};
  std::string volume_type{};
  std::string tag{};
  ServerOptsBlockDeviceExtra qk_extra{};

  core::Result<nlohmann::json> ToMap() const;
};

// A create request with block devices: the wrapped request's body whose "server" object gets
// the entries as "block_device_mapping_v2" (replacing any it had).
class serverCreateOptsBlockDevicesExt final : public nova::ServerCreateOptsBuilder {
 public:
  serverCreateOptsBlockDevicesExt(std::shared_ptr<const nova::ServerCreateOptsBuilder> base,
                                  std::vector<ServerOptsBlockDeviceExt> block_devices)
      : base_(std::move(base)), block_devices_(std::move(block_devices)) {}

  core::Result<nlohmann::json> ToServerCreateMap() const override;

 private:
  std::shared_ptr<const nova::ServerCreateOptsBuilder> base_;
  std::vector<ServerOptsBlockDeviceExt> block_devices_;
};

struct ServerCreateOptsExtender {
  static serverCreateOptsBlockDevicesExt WithBlockDevicesExt(
      std::shared_ptr<const nova::ServerCreateOptsBuilder> base,
      std::vector<ServerOptsBlockDeviceExt> block_devices) {
    return serverCreateOptsBlockDevicesExt(std::move(base), std::move(block_devices));
  }
};

}  // namespace sdi
