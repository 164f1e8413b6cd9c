/*
 * Counts a token's dot-separated parts to choose its log form. Three or more parts are cut before
 * the second dot; fewer are replaced by a short SHA-256 prefix.
 */
#include "pkg/token/trim_signature.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace token {
namespace {

size_t CountParts(std::string_view token) {
  // Parts are dots plus one, so an empty token counts as one part and is never trimmed.
  size_t parts = 1;
  for (char c : token) parts += c == '.';
  return parts;
}

}  // namespace

std::string TrimSignature(std::string_view token) {
  if (CountParts(token) <= 2) return std::string(token);
  size_t first = token.find('.');
  size_t second = token.find('.', first + 1);
  return std::string(token.substr(0, second));
}

std::string ForLog(std::string_view token) {
  if (CountParts(token) > 2) return TrimSignature(token);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // Four digest bytes at two hex digits each give 8 digits, so this result is always 15
  // characters.
  return fmt::format("sha256:{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace token
