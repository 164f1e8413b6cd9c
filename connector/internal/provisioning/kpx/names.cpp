/*
 * Derives the names under which a tenant's project is found and labelled: a seven-character hash
 * per key for the project name, the tenant tag, the appliance user name, and a description cut in
 * the middle at whole UTF-8 code points.
 */
#include "connector/internal/provisioning/kpx/names.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "pkg/hashstr/hashstr.h"

namespace kpx {
namespace {

// The start offsets of the code points of `text`.
std::vector<size_t> CodePoints(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the UTF-8 sequence length. A truncated sequence, or a following byte
    // that is not a continuation byte, falls back to a length of one byte.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  return starts;
}

}  // namespace

std::string hash32(std::string_view bytes) {
  // Built once on first use and shared by every later call.
  static const hashstr::Hasher hasher = hashstr::NewFNV32();
  std::string out = hasher.Hash(bytes);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string TenantTag(const uuidx::UUID& tenant) {
  return "external:tenant:uuid:" + tenant.String();
}

std::string ProjectName(const std::string& group_id, const uuidx::UUID& tenant) {
  const auto& b = tenant.bytes();
  return hash32(group_id) + "/" +
         hash32(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string CutMiddle(const std::string& text, size_t n) {
  const std::vector<size_t> cp = CodePoints(text);
  const size_t len = cp.size();
  if (len <= n) return text;
  // Example: 200 code points cut to 122 give k = 60 and tail = 59, while 201 give k = 59 and tail
  // = 60. The byte offsets in cp keep each cut on a code point boundary.
  const size_t k = len % 2 == 0 ? (n - 3 + 1) / 2 : (n - 3) / 2;
  const size_t tail = n - 3 - k;
  return text.substr(0, cp[k]) + "..." + text.substr(cp[len - tail]);
}

std::string ProjectDescription(const std::string& group_name, const std::string& tenant_name) {
  if (group_name.empty()) return CutMiddle(tenant_name, 248);
  return CutMiddle(group_name, 122) + " - " + CutMiddle(tenant_name, 122);
}

std::string VAUserName(const std::string& project_name) {
  std::string out = "va-" + project_name;
  std::replace(out.begin(), out.end(), '/', '-');
  return out;
}

}  // namespace kpx
