// Secret: a string that holds a password, client secret or token. Its value never shows in
// text output (streams, fmt, log fields print "[REDACTED]") and its memory is wiped when it is
// dropped. Read the value with Reveal() only where it is sent or stored.
//
// Every value a Secret holds is also known to the process while it is held, and for a while
// after (a dropped token stays valid at its issuer until it expires), so that text from
// outside (an error body that a peer sends back, quoting a token of another call) can be
// masked where it enters: core::MaskHeldSecrets (pkg/core/held_secrets.h). Copies share the
// one record of their value; a move hands it on; neither takes a lock.
//
// The wipe covers this object's own buffer, and the bodies built from secrets in place (the
// login bodies: httpc::NewSecretRequest reads them without copies). It cannot cover what is
// made from Reveal() outside it: the HTTP library's send buffers and the kernel's, a JSON or
// form text that a caller builds from the value (a token request's form), and the search for
// echoed secrets in a refused answer (httpc::SentSecrets). Those copies are freed, not wiped.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace core {

// The process's record of one held value (pkg/core/held_secrets.cpp).
struct HeldValue;

class Secret {
 public:
  static constexpr std::string_view kRedacted = "[REDACTED]";

  Secret() = default;
  // A short value is copied, not moved, out of `value`; what it leaves there is wiped.
  explicit Secret(std::string value);
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { Wipe(); }

  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Constant-time comparison of the values.
  friend bool operator==(const Secret& a, const Secret& b);

  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

 private:
  friend void MaskDroppedUntilNs(const Secret& s, int64_t unix_ns) noexcept;
  void Wipe() noexcept;
  std::string value_;
  HeldValue* held_ = nullptr;  // the record of value_ (none for a value too short to mask)

 public:
  // Zeroes the whole buffer of `s` (also the bytes past the end) and empties it: for the
  // plain texts a secret passes through on its way in, such as the encoded form it arrived in.
  static void WipeString(std::string& s) noexcept;
};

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
