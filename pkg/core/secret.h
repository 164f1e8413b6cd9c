// Secret: a string that holds a password, client secret or token. Its value never shows in
// text output (streams, fmt, log fields print "[REDACTED]") and its memory is wiped when it is
// dropped. Read the value with Reveal() only where it is sent or stored.
//
// Every value a Secret holds is also known to the process while it is held, so that text from
// outside (an error body that a peer sends back, quoting a token of another call) can be
// masked before it reaches a log record or an error: MaskHeldSecrets.
//
// The wipe covers this object's own buffer, and the bodies built from secrets in place (the
// login bodies: httpc::NewSecretRequest reads them without copies). It cannot cover what is
// made from Reveal() outside it: the HTTP library's send buffers and the kernel's, a JSON or
// form text that a caller builds from the value (a token request's form), and the search for
// echoed secrets in a refused answer (httpc::SentSecrets). Those copies are freed, not wiped.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class Secret {
 public:
  static constexpr std::string_view kRedacted = "[REDACTED]";

  Secret() = default;
  // A short value is copied, not moved, out of `value`; what it leaves there is wiped.
  explicit Secret(std::string value) : value_(std::move(value)) {
    WipeString(value);
    Hold();
  }
  Secret(const Secret& other) : value_(other.value_) { Hold(); }
  Secret(Secret&& other) noexcept : value_(other.value_) {
    Hold();
    other.Wipe();
  }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { Wipe(); }

  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Constant-time comparison of the values.
  friend bool operator==(const Secret& a, const Secret& b);

  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

 private:
  void Hold();
  void Release() noexcept;
  void Wipe() noexcept {
    Release();
    WipeString(value_);
  }
  std::string value_;

 public:
  // Zeroes the whole buffer of `s` (also the bytes past the end) and empties it: for the
  // plain texts a secret passes through on its way in, such as the encoded form it arrived in.
  static void WipeString(std::string& s) noexcept;
};

// What replaces a secret in a masked text.
inline constexpr std::string_view kMaskedSecret = "***";
// Held values shorter than this are not masked in other texts: a short password would garble
// every text that happens to contain its letters. (A request's own credentials are masked from
// a shorter length where its answer is read: httpc::SentSecrets.)
inline constexpr size_t kMinHeldMasked = 8;

// `text` with every occurrence of a value that a Secret of the process holds now (at least
// kMinHeldMasked long) replaced by kMaskedSecret, the longest first.
std::string MaskHeldSecrets(std::string text);
// The values MaskHeldSecrets masks, longest first: for a masking that runs over a stream.
std::vector<std::string> HeldSecrets();

}  // namespace core

// fmt prints a Secret as "[REDACTED]" too. Only fmt's core is needed for that: this header
// is included nearly everywhere, and the full formatting header costs every includer.
#include <fmt/core.h>
template <>
struct fmt::formatter<core::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const core::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(core::Secret::kRedacted, ctx);
  }
};
