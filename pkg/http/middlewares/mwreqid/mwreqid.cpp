/*
 * Gives each request an id. A caller's X-Request-ID is kept when IsAcceptableID passes; otherwise
 * a new id is made from getrandom bytes encoded in Base32. The id goes into the context and the
 * request header before the inner handler runs, and onto the answer after it, including the 500
 * made for an exception.
 */
#include "pkg/http/middlewares/mwreqid/mwreqid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "pkg/context/ctxreqid/ctxreqid.h"

namespace mwreqid {

namespace {
constexpr std::size_t kDefaultLength = 10;
constexpr const char* kHeader = "X-Request-ID";
}  // namespace

std::string Base32(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Bits are shifted in eight at a time and drained five at a time; older bits shift out
  // harmlessly because only the low bits are read. For "f" (0x66), 01100 gives 'M', the leftover
  // 110 padded to 11000 gives 'Y', and six '=' follow.
  std::uint64_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1f];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

core::Result<std::string> NewUniqueID(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop resumes at `got`; an EINTR is
    // retried.
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::New("failed to read random bytes: " + std::system_category().message(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return Base32(bytes);
}

bool IsAcceptableID(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientIDLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

server::Middleware NewMiddleware(std::size_t length, GenerateFunc generate) {
  if (length == 0) length = kDefaultLength;
  if (!generate) generate = NewUniqueID;
  return [length, generate](server::Handler next) -> server::Handler {
    return [length, generate, next = std::move(next)](server::Request& req) {
      std::string id = req.headers.Get(kHeader);
      if (!IsAcceptableID(id)) {
        // Cleared so a failing generator leaves the id empty rather than the rejected caller's
        // value.
        id.clear();
        auto made = generate(length);
        if (made.ok()) id = *made;
      }
      req.ctx = ctxreqid::NewContext(req.ctx, id);
      if (id.empty()) {
        req.headers.Del(kHeader);  // a caller's id that is not kept is not passed on either
        return next(req);
      }
      req.headers.Set(kHeader, id);
      // Set before the inner handler runs, so that every answer carries it, a failure's too.
      server::Response res;
      try {
        res = next(req);
      } catch (...) {
        // The exception is answered here and not rethrown, so even the 500 carries the id; it also
        // asks for the connection to close.
        res = server::Response::Text(500, "Internal Server Error\n");
        res.headers.Set("Connection", "close");
      }
      res.headers.Set(kHeader, id);
      return res;
    };
  };
}

}  // namespace mwreqid
