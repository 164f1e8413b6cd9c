/*
 * Encodes and decodes padded Base64 in either of two 64-letter alphabets; one Encode and one
 * Decode take the alphabet as a parameter, and the four public functions choose the standard or
 * the URL-safe table. Decoding goes four letters at a time, checks where padding may stand, and
 * reports the byte offset of the first illegal letter as a core::Error.
 */
#include "pkg/encryption/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace encryption {

namespace {

// The 64 letters of an alphabet; the two alphabets differ in the last two.
struct Alphabet {
  const char* letters;
};
constexpr Alphabet kStd{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};
constexpr Alphabet kURL{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"};

// Letters and digits sit at the same places in both alphabets, so ranges map them; only the last
// two are looked up, e.g. '-' gives 62 with kURL and -1 with kStd.
int Decode(const Alphabet& a, char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == a.letters[62]) return 62;
  if (c == a.letters[63]) return 63;
  return -1;
}

core::Error Illegal(size_t pos) {
  return core::New(fmt::format("illegal base64 data at input byte {}", pos));
}

std::string Encode(const Alphabet& a, std::string_view bytes) {
  const char* letters = a.letters;
  std::string out;
  // Each started group of 3 bytes becomes 4 letters: 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make a 24-bit value, emitted as four 6-bit groups, highest first.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += letters[v >> 18 & 63];
    out += letters[v >> 12 & 63];
    out += letters[v >> 6 & 63];
    out += letters[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives 8 bits: two letters, the second with 4 zero bits, then "=="; "f"
  // becomes "Zg==".
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += letters[v >> 18 & 63];
    out += letters[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += letters[v >> 18 & 63];
    out += letters[v >> 12 & 63];
    out += letters[v >> 6 & 63];
    out += '=';
  }
  return out;
}

core::Result<std::string> Decode(const Alphabet& a, std::string_view text) {
  // A length that is not a multiple of 4 fails; "AAAAAA" reports byte 4.
  if (text.size() % 4 != 0) {
    // Report the first byte of the incomplete final quantum.
    return Illegal(text.size() / 4 * 4);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last quantum, at positions 2 or 3, and only trailing.
        if (!last || k < 2) return Illegal(i + k);
        ++pad;
        v[k] = 0;
        continue;
      }
      // A letter after padding fails: in "AA=A" the '=' at 2 is allowed, the 'A' at 3 is reported.
      if (pad > 0) return Illegal(i + k);
      v[k] = Decode(a, c);
      if (v[k] < 0) return Illegal(i + k);
    }
    // Padded positions hold 0, so they add no bits to the 24-bit value.
    uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16 & 0xff);
    // One '=' leaves two bytes, two leave one.
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) { return Encode(kStd, bytes); }
core::Result<std::string> DecodeBase64(std::string_view text) { return Decode(kStd, text); }
std::string EncodeBase64URL(std::string_view bytes) { return Encode(kURL, bytes); }
core::Result<std::string> DecodeBase64URL(std::string_view text) { return Decode(kURL, text); }

}  // namespace encryption
