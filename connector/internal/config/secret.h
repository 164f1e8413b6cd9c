// Secret: a configured password that never shows its value. It has no conversion to text; the
// stream operator writes a fixed placeholder, so a secret that ends up in a log line, an error
// text or a test failure message shows "[REDACTED]". The memory is wiped when the value dies.
#pragma once

#include <iosfwd>
#include <string>

namespace config {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value);
  Secret(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The clear value, for the one place that must send it (a login, a connection string).
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

 private:
  void Wipe() noexcept;

  std::string value_;
};

// Writes "[REDACTED]", never the value.
std::ostream& operator<<(std::ostream& out, const Secret& secret);

}  // namespace config
