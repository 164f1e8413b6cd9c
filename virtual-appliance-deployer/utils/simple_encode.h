// The password scrambler of the appliance configuration: the cluster password is written into
// the appliance's configuration file in a scrambled form that its configuration reader turns
// back into the password. It hides the password from a casual look; it is not encryption (there
// is no key), so the scrambled text is still handled as a secret.
//
// Scheme (shared with the appliance's reader; SimpleDecode is its reference):
// - Output: 3 characters per 18-bit group, most significant 6 bits first, each character taken
//   from kSimpleEncodeAlphabet (64 printable ASCII characters: letters, digits, "-" and "_" in a
//   fixed order of our own). An input of n bytes gives n + 1 groups, 3 * (n + 1) characters.
// - Group 0 is the header: the 32-bit FNV-1a hash of the whole input folded to 18 bits
//   (h ^ (h >> 18)) & 0x3FFFF. It also seeds the chain state: s = header.
// - Group i + 1 carries input byte i: with key = (s * 0x2B1 + kSimpleEncodeMix[i % 8]) & 0x3FFFF
//   and check = (s >> 3) & 0x3FF, the group is key ^ (check << 8 | byte). The state then moves
//   on: s = ((s ^ (byte * 0x9E37)) * 0xF1F1 + kSimpleEncodeMix[(i + 3) % 8] + i) & 0x3FFFF, so
//   every group depends on all bytes before it and the header on all bytes.
// - Decoding reverses the groups with the same chain; the 10 check bits of every group and the
//   header's hash of the decoded bytes must match, so a damaged text is refused.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/core/secret.h"

namespace utils {

inline constexpr std::string_view kSimpleEncodeAlphabet =
    "Kq7Zm2Xc-Vb9Nw4Lp0Rt6Yh_Fj3Gd8Sa1Eo5Ui"
    "BxCzDyHsIgJfMeOkPlQnTrWuAv";
inline constexpr std::array<uint32_t, 8> kSimpleEncodeMix = {0x1D3A5, 0x0B7E1, 0x3C2F9, 0x25A4D,
                                                             0x1168B, 0x3F0C3, 0x07D57, 0x2E96F};

// The scrambled form of `text`. An empty text fails with "encoded target can't be empty".
core::Result<core::Secret> SimpleEncode(std::string_view text);

// The text that SimpleEncode scrambled into `encoded`; a text SimpleEncode cannot have made
// fails.
core::Result<core::Secret> SimpleDecode(std::string_view encoded);

}  // namespace utils
