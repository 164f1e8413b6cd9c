/*
 * Keeps first-in-first-out queues of scripted replies, keyed by method and exact path behind one
 * mutex, and parses Cookie headers. Push appends to a queue, Take pops its oldest reply, and
 * TakeAnswer strips that reply down to status, headers and body.
 */
#include "testing/httpfake/scripted_replies.h"

#include "pkg/strx/strx.h"

namespace httpfake {

void ScriptedReplies::Push(const std::string& method, const std::string& path,
                           std::vector<Reply> replies) {
  std::lock_guard l(mu_);
  auto& q = queues_[{method, path}];
  for (Reply& r : replies) q.push_back(std::move(r));
}

std::optional<Reply> ScriptedReplies::Take(const server::Request& req) {
  std::lock_guard l(mu_);
  auto it = queues_.find({req.method, req.path});
  // A drained queue stays in the map, empty, and is treated the same as a key that was never
  // pushed.
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  Reply r = std::move(it->second.front());
  it->second.pop_front();
  return r;
}

std::optional<server::Response> ScriptedReplies::TakeAnswer(const server::Request& req) {
  std::optional<Reply> r = Take(req);
  if (!r) return std::nullopt;
  server::Response resp;
  resp.status = r->status;
  resp.headers = std::move(r->headers);
  resp.body = std::move(r->body);
  return resp;
}

std::optional<std::map<std::string, std::string>> ParseCookies(std::string_view header) {
  std::map<std::string, std::string> out;
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    // Each segment between semicolons is trimmed. Empty segments, as in "a=1;;b=2" or a trailing
    // ";", are skipped, but a lone "a" makes the whole result nullopt. Only the first '=' splits a
    // pair, so "a=b=c" maps a to "b=c".
    std::string pair = strx::Trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos) return std::nullopt;
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return out;
}

}  // namespace httpfake
