/*
 * Hashes bytes with a 32-bit FNV state and spells its four big-endian digest bytes in base32 hex;
 * Hasher makes a new hash object per call, so calls share no state.
 */
#include "pkg/hashstr/hashstr.h"

#include <cstdint>

namespace hashstr {
namespace {

class FNV32 final : public hashstr::Hash {
 public:
  void Write(std::string_view bytes) override {
    for (unsigned char c : bytes) {
      h_ *= 16777619u;
      h_ ^= c;
    }
  }
  std::string Sum() const override {
    return {static_cast<char>(h_ >> 24), static_cast<char>(h_ >> 16), static_cast<char>(h_ >> 8),
            static_cast<char>(h_)};
  }

 private:
  uint32_t h_ = 2166136261u;
};

std::string Base32HexNoPad(std::string_view data) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // Characters are taken five bits at a time from the front; four bytes are 32 bits, which give
    // six full characters and two bits left over.
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  // The leftover bits are shifted up and padded with zeros into one last character, the seventh
  // for a 32-bit digest.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

}  // namespace

std::string Hasher::Hash(std::string_view bytes) const {
  std::unique_ptr<hashstr::Hash> h = new_hash();
  h->Write(bytes);
  return encode(h->Sum());
}

Hasher NewFNV32() {
  return {[] { return std::make_unique<FNV32>(); }, Base32HexNoPad};
}

}  // namespace hashstr
