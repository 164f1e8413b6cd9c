/*
 * Builds the fake server's scripted answers and the raw bytes that its faults write. Each factory
 * starts from default fields. Each modifier copies the reply and changes one field, so a chain
 * such as Status(...).Header(...).After(...) never alters the value it started from. ResponseHead
 * formats a status line, the headers and the empty line. WriteAll pushes bytes until all are sent
 * or the socket fails.
 */
#include "testing/httpfake/reply.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace httpfake {

namespace {

// Gives the reason phrase for the status line. A status not listed gets the generic word "Status",
// so ResponseHead(418, {}) begins "HTTP/1.1 418 Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Json(int status, std::string json) {
  return Status(status, std::move(json)).Header("Content-Type", "application/json");
}

// Dropped and Stalled keep the default status 200 and an empty body; only the fault field tells
// the server what to do.
Reply Reply::Dropped() { return Reply().With(Fault::kDrop); }

Reply Reply::Stalled() { return Reply().With(Fault::kStall); }

Reply Reply::Raw(server::Takeover raw) {
  Reply r;
  r.raw = std::move(raw);
  return r;
}

Reply Reply::Header(std::string name, std::string value) const {
  Reply r = *this;
  r.headers.Add(std::move(name), std::move(value));
  return r;
}

Reply Reply::After(std::chrono::milliseconds delay) const {
  Reply r = *this;
  r.delay = delay;
  return r;
}

Reply Reply::With(Fault fault) const {
  Reply r = *this;
  r.fault = fault;
  return r;
}

std::string ResponseHead(int status, const server::Headers& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. A partial
// send loops on the rest, EINTR retries, and zero or another error returns false.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace httpfake
