// cookieStore: the cookies that the panel's login answers set, kept for the life of one session
// source and sent back with every later login call.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "pkg/http/httpc/header.h"

namespace webcp {

class cookieStore {
 public:
  // Takes the Set-Cookie fields of an answer: a cookie with a value is stored (replacing one
  // of the same name); one with Max-Age zero or below is removed.
  void Take(const httpc::Header& answer);
  // The value of the cookie `name`; empty when there is none.
  std::string Get(const std::string& name) const;
  // The stored cookies as one Cookie header value ("a=1; b=2"); empty when there are none.
  std::string HeaderValue() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> cookies_;
};

// A cookie value as the cookie rules allow it on the wire: bytes outside the cookie octets are
// dropped, and a value with a space or a comma is put in double quotes.
std::string sanitizeCookieValue(const std::string& value);

}  // namespace webcp
