/*
 * Converts bytes to unpadded base64url text and back through one alphabet and a reverse table
 * built at compile time. Encoding turns each three bytes into four characters, and a last one or
 * two bytes into two or three. Decoding checks the length, sizes its output exactly, then gathers
 * six bits per character and emits a byte whenever eight are held.
 */
#include "pkg/idp_token/base64url.h"

#include <array>

namespace idp_token {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each of the 256 byte values starts at -1 and only the 64 alphabet characters get their index, so
// '=', '+', '/' and every byte above 127 read as invalid.
constexpr std::array<int8_t, 256> MakeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr std::array<int8_t, 256> kTable = MakeTable();

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 5 bytes reserve (20 + 2) / 3 = 7, which is one
  // full group plus three characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    // With 0xfb 0xff left, v is 0xfbff00 and the indices 62, 63 and 60 give "-_8"; the unused low
    // bits are zero.
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

core::Result<std::string> Base64URLDecode(std::string_view text, size_t max_bytes) {
  const size_t rest = text.size() % 4;
  if (rest == 1) return core::New("illegal base64 data: impossible length");
  // A remainder of one character carries only six bits and can't form a byte; remainders of 2 and
  // 3 add 1 and 2 bytes, so "Zm9" sizes to 2.
  const size_t size = text.size() / 4 * 3 + (rest ? rest - 1 : 0);
  if (size > max_bytes) {
    return core::New("illegal base64 data: longer than " + std::to_string(max_bytes) + " bytes");
  }
  std::string out(size, '\0');
  size_t o = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return core::New("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Two or four bits are left after a partial group, and they must be zero so each byte string has
  // one accepted text; "Zm9" fails here.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return core::New("illegal base64 data: trailing bits");
  }
  return out;
}

}  // namespace idp_token
