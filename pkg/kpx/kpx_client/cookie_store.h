// CookieStore: the cookies that the panel's answers set, kept for the life of one panel
// transport and sent back with its later calls. Both panel clients keep their session in one:
// the login answer's "session0" cookie is the session.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "pkg/http/httpc/header.h"

namespace kpx_client {

class CookieStore {
 public:
  // Takes the Set-Cookie fields of an answer: a cookie with a value is stored (replacing one
  // of the same name); one with Max-Age zero or below is removed.
  void Take(const httpc::Header& answer);
  // Stores `value` under `name` (replacing an earlier one).
  void Set(const std::string& name, const std::string& value);
  // The value of the cookie `name`; empty when there is none.
  std::string Get(const std::string& name) const;
  // The stored cookies by name.
  std::map<std::string, std::string> All() const;
  // The stored cookies as one Cookie header value ("a=1; b=2"); empty when there are none.
  std::string HeaderValue() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> cookies_;
};

// A cookie value as the cookie rules allow it on the wire: bytes outside the cookie octets are
// dropped, and a value with a space or a comma is put in double quotes.
std::string SanitizeCookieValue(const std::string& value);

}  // namespace kpx_client
