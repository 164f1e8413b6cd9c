#include "connector/internal/openstack/nova/server_create_opts.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/nova/wire.h"
#include "pkg/encryption/base64.h"
#include "pkg/jsonrec/record.h"

namespace nova {

namespace {

// The user data travel Base64-encoded; the service decodes them before handing them on.
struct Base64UserData {
  template <class J>
  core::Error Decode(const J& j, core::Secret& out, const jsonrec::Caps& caps) const {
    core::Secret text;
    if (core::Error err = jsonrec::ValueCodec<core::Secret>::Decode(j, text, caps)) return err;
    auto raw = encryption::DecodeBase64(text.Reveal());
    if (!raw.ok()) return raw.error();
    out = core::Secret(std::move(*raw));
    return {};
  }
  template <class J>
  void Encode(J& j, const core::Secret& data) const {
    j = encryption::EncodeBase64(data.Reveal());
  }
};

// A security group of the new server, named as {"name": "<group>"}.
struct SecurityGroupRef {
  std::string name;
};

constexpr auto JsonFields(jsonrec::Tag<SecurityGroupRef>) {
  return jsonrec::Fields(jsonrec::Required("name", &SecurityGroupRef::name));
}

}  // namespace

constexpr auto JsonFields(jsonrec::Tag<ServerNetwork>) {
  using jsonrec::OmitEmpty;
  return jsonrec::Fields(
      OmitEmpty("uuid", &ServerNetwork::uuid), OmitEmpty("port", &ServerNetwork::port),
      OmitEmpty("fixed_ip", &ServerNetwork::fixed_ip), OmitEmpty("tag", &ServerNetwork::tag));
}

// "networks" is either the list of networks or the choice ("auto", "none"): the create refuses
// both, so at most one of the two fields is written, and each reads only its own kind.
constexpr auto JsonFields(jsonrec::Tag<ServerCreateOpts>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using jsonrec::Required;
  using O = ServerCreateOpts;
  return jsonrec::Fields(
      Required("name", &O::name), OmitEmpty("imageRef", &O::image_ref),
      Required("flavorRef", &O::flavor_ref),
      OmitEmpty("security_groups", &O::security_groups)
          .With(jsonrec::Each<InObject<&SecurityGroupRef::name>>{}),
      OmitEmpty("user_data", &O::user_data).With(Base64UserData{}),
      OmitEmpty("availability_zone", &O::availability_zone),
      OmitEmpty("networks", &O::networks).With(OnlyAs<Kind::kArray>{}),
      OmitEmpty("networks", &O::networks_choice).With(OnlyAs<Kind::kString>{}),
      OmitEmpty("metadata", &O::metadata), Optional("config_drive", &O::config_drive),
      OmitEmpty("adminPass", &O::admin_pass), OmitEmpty("accessIPv4", &O::access_ipv4),
      OmitEmpty("accessIPv6", &O::access_ipv6), OmitEmpty("key_name", &O::key_name),
      OmitEmpty("min_count", &O::min_count), OmitEmpty("max_count", &O::max_count),
      OmitEmpty("tags", &O::tags));
}

core::Result<nlohmann::json> ServerCreateOpts::ToServerCreateMap() const {
  if (name.empty()) return core::New("server create request has no name");
  if (flavor_ref.empty()) return core::New("server create request has no flavor");
  if (!networks.empty() && !networks_choice.empty()) {
    return core::New("server create request has both networks and " + networks_choice);
  }
  return nlohmann::json{{"server", jsonrec::Encode<nlohmann::json>(*this)}};
}

}  // namespace nova

JSONREC_DEFINE_TABLE_CODEC(nova::ServerCreateOpts)
