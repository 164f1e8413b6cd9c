// ScriptedReplies: replies queued for the next requests of one method and exact path, for
// fakes that answer by their own logic and let a test put answers in front of it. Safe for
// concurrent use.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/http/server/request.h"
#include "pkg/http/server/response.h"
#include "testing/httpfake/reply.h"

namespace httpfake {

class ScriptedReplies {
 public:
  // Appends to the queue of the method and path.
  void Push(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Takes the next queued reply for the request's method and path; nullopt when none.
  std::optional<Reply> Take(const server::Request& req);
  // The same as a plain answer: status, headers and body (no delay or fault is played).
  std::optional<server::Response> TakeAnswer(const server::Request& req);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queues_;
};

// The cookies of one Cookie header by name (the last of a name wins); nullopt when a pair has
// no "=".
std::optional<std::map<std::string, std::string>> ParseCookies(std::string_view header);

}  // namespace httpfake
