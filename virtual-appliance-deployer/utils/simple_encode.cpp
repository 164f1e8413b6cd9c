/*
 * Scrambles a byte string into 18-bit groups written as three alphabet characters each, and
 * reverses it. Header hashes the whole input into group 0 and seeds a chain state; for each byte,
 * Key and Check derive a mask and 10 check bits from the state, and Next moves the state on using
 * the byte and its index. SimpleDecode replays the same chain, so decoding must start from the
 * header and read groups in order; any wrong check bits or header hash gives the shared Malformed
 * error.
 */
#include "virtual-appliance-deployer/utils/simple_encode.h"

#include <string>

namespace utils {

namespace {

// 18 bits, the width of one group (three 6-bit digits).
constexpr uint32_t kGroupMask = 0x3FFFF;

// Every character of the alphabet is distinct, so each group decodes one way only.
constexpr bool DistinctAlphabet() {
  if (kSimpleEncodeAlphabet.size() != 64) return false;
  for (size_t i = 0; i < kSimpleEncodeAlphabet.size(); ++i) {
    for (size_t j = i + 1; j < kSimpleEncodeAlphabet.size(); ++j) {
      if (kSimpleEncodeAlphabet[i] == kSimpleEncodeAlphabet[j]) return false;
    }
  }
  return true;
}
static_assert(DistinctAlphabet(), "the scrambler alphabet must hold 64 distinct characters");

// 32-bit FNV-1a, then the high bits are folded onto the low 18 so that every bit of the hash
// affects the header.
uint32_t Header(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return (h ^ (h >> 18)) & kGroupMask;
}

uint32_t Key(uint32_t s, size_t i) { return (s * 0x2B1 + kSimpleEncodeMix[i % 8]) & kGroupMask; }
// Ten bits (state bits 3–12) that fill bits 8–17 of the group, above the data byte.
uint32_t Check(uint32_t s) { return (s >> 3) & 0x3FF; }
uint32_t Next(uint32_t s, unsigned char byte, size_t i) {
  return ((s ^ (byte * 0x9E37u)) * 0xF1F1u + kSimpleEncodeMix[(i + 3) % 8] +
          static_cast<uint32_t>(i)) &
         kGroupMask;
}

// Most significant digit first: g = 0x3FFFF gives digits 63, 63, 63; g = 64 gives 0, 1, 0.
void PutGroup(std::string& out, uint32_t g) {
  out += kSimpleEncodeAlphabet[(g >> 12) & 63];
  out += kSimpleEncodeAlphabet[(g >> 6) & 63];
  out += kSimpleEncodeAlphabet[g & 63];
}

// -1 marks a character outside the alphabet, which SimpleDecode refuses.
int Digit(char c) {
  size_t at = kSimpleEncodeAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

const core::Error& Malformed() {
  // Built once and shared, so every malformed case returns the same error text.
  static const core::Error kMalformed = core::New("scrambled text is malformed");
  return kMalformed;
}

}  // namespace

core::Result<core::Secret> SimpleEncode(std::string_view text) {
  // Empty input is refused; the decoder in turn refuses anything shorter than two groups.
  if (text.empty()) return core::New("encoded target can't be empty");
  std::string out;
  // One header group plus one per byte: a 2-byte input gives 3 groups, 9 characters.
  out.reserve(3 * (text.size() + 1));
  uint32_t s = Header(text);
  PutGroup(out, s);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // check << 8 | byte fills exactly 18 bits, so the XOR with the 18-bit key stays inside one
    // group.
    PutGroup(out, Key(s, i) ^ (Check(s) << 8 | byte));
    s = Next(s, byte, i);
  }
  return core::Secret(std::move(out));
}

core::Result<core::Secret> SimpleDecode(std::string_view encoded) {
  // Six characters is the shortest valid text (header plus one byte). A length that is not a
  // multiple of 3 cannot split into groups.
  if (encoded.size() < 6 || encoded.size() % 3 != 0) return Malformed();
  std::string out;
  out.reserve(encoded.size() / 3 - 1);
  uint32_t header = 0;
  uint32_t s = 0;
  for (size_t g = 0; g < encoded.size() / 3; ++g) {
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      int d = Digit(encoded[3 * g + k]);
      if (d < 0) return Malformed();
      v = v << 6 | static_cast<uint32_t>(d);
    }
    if (g == 0) {
      // Group 0 is both the expected hash and the starting state, matching how SimpleEncode
      // begins.
      header = s = v;
      continue;
    }
    const size_t i = g - 1;
    const uint32_t plain = v ^ Key(s, i);
    // Wrong check bits show a damaged, reordered or foreign group before its byte is used.
    if ((plain >> 8) != Check(s)) return Malformed();
    const auto byte = static_cast<unsigned char>(plain & 0xFF);
    out += static_cast<char>(byte);
    s = Next(s, byte, i);
  }
  // The final hash catches damage that the check bits missed, such as a missing last group.
  if (Header(out) != header) return Malformed();
  return core::Secret(std::move(out));
}

}  // namespace utils
