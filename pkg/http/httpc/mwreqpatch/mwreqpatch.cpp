#include "pkg/http/httpc/mwreqpatch/mwreqpatch.h"

#include <optional>

#include "pkg/urlx/path.h"
#include "pkg/urlx/url.h"

namespace mwreqpatch {

httpc::MiddlewareFunc New(std::vector<PatchFunc> patches) {
  return [patches](httpc::Sender next) -> httpc::Sender {
    return [patches, next](const httpc::Request& req) -> core::Result<httpc::ResponsePtr> {
      // Each patch gives a new request; the caller's own is not copied first.
      std::optional<httpc::Request> patched;
      for (const auto& p : patches) {
        auto out = p(patched ? *patched : req);
        if (!out.ok()) return out.error();
        patched = std::move(*out);
      }
      return next(patched ? *patched : req);
    };
  };
}

PatchFunc UserAgent(std::string text) {
  return [text](const httpc::Request& req) -> core::Result<httpc::Request> {
    httpc::Request r = req;
    std::string old = r.header.Get("User-Agent");
    r.header.Set("User-Agent", old.empty() ? text : text + " " + old);
    return r;
  };
}

PatchFunc AgentDirect() {
  return [](const httpc::Request& req) -> core::Result<httpc::Request> {
    std::string agent = req.header.Get("X-Zet-TargetAgent");
    if (agent.empty()) return req;
    auto u = urlx::Parse(req.url);
    if (!u.ok()) return u.error();
    // The agent is one segment: a value such as "../x" must not climb out of the prefix.
    auto segment = urlx::EscapePathSegment(agent);
    if (!segment.ok()) return core::Wrap(segment.error(), "invalid X-Zet-TargetAgent");
    bool trailing = !u->path.empty() && u->path.back() == '/';
    u->path = urlx::JoinPath({"/api/agent_direct/", *segment, u->path});
    if (trailing) u->path += '/';
    httpc::Request r = req;
    r.url = u->String();
    return r;
  };
}

}  // namespace mwreqpatch
