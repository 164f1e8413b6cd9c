// Reply: one scripted answer of the fake HTTP server, including the faults a correct server
// never produces.
#pragma once

#include <chrono>
#include <string>

#include "pkg/http/server/headers.h"
#include "pkg/http/server/response.h"

namespace httpfake {

enum class Fault {
  kNone,
  kDrop,             // close the connection without answering
  kTruncate,         // announce the whole body in Content-Length, send half of it, close
  kNoContentLength,  // send the body without Content-Length and end it by closing
  kStall,            // never answer: hold the connection until the client leaves
  kStallBody,        // send the head (Content-Length: the reply's, else the body's size), then
                     // hold the connection without sending the body
};

struct Reply {
  int status = 200;
  server::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering; cut short when the server stops
  Fault fault = Fault::kNone;
  // When set, replaces the answer: whatever it writes on the raw socket is all the client gets.
  server::Takeover raw;

  static Reply Status(int status, std::string body = {});
  static Reply Json(int status, std::string json);
  static Reply Dropped();
  static Reply Stalled();
  static Reply Raw(server::Takeover raw);

  [[nodiscard]] Reply Header(std::string name, std::string value) const;
  [[nodiscard]] Reply After(std::chrono::milliseconds delay) const;
  [[nodiscard]] Reply With(Fault fault) const;
};

// The head of an answer as the faults write it: status line, headers, empty line.
std::string ResponseHead(int status, const server::Headers& headers);

// Writes all of `bytes` to a blocking socket; false when the peer is gone.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace httpfake
