/*
 * Derives a deployment id deterministically from an infrastructure id and a tenant UUID. The
 * namespace bytes are hashed with SHA-1, followed by each id prefixed by its length. The first 16
 * digest bytes then become a version-5 UUID, so the same pair always yields the same id.
 */
#include "connector/internal/provisioning/va/deployment_id.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace va {
namespace {

const uuidx::UUID kDeploymentNamespace =
    *uuidx::UUID::Parse("2c083969-ee67-4f16-bc41-822cf298a66f");

void appendWithLength(std::vector<uint8_t>& out, const uuidx::UUID& id) {
  const int64_t len = 16;
  // The length 16 goes out little-endian: byte 0 is 0x10 and bytes 1 to 7 are zero.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>((len >> (8 * i)) & 0xff));
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
}

}  // namespace

uuidx::UUID makeDeploymentID(const uuidx::UUID& infra_id, const uuidx::UUID& tenant_uuid) {
  std::vector<uint8_t> data(kDeploymentNamespace.bytes().begin(),
                            kDeploymentNamespace.bytes().end());
  appendWithLength(data, infra_id);
  appendWithLength(data, tenant_uuid);
  std::array<uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(data.data(), data.size(), digest.data());
  std::array<uint8_t, 16> b{};
  std::copy_n(digest.begin(), 16, b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);  // version 5
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuidx::UUID(b);
}

}  // namespace va
