/*
 * Body hooks let the retrying middleware get a request body again for each try. Helpers build each
 * try's request id. AppendRequestFields builds the log fields that name a request.
 */
#include "pkg/http/httpc/reqrepeat/reqrepeat.h"

#include "pkg/http/httpc/secrets.h"
#include "pkg/urlx/redact.h"

namespace reqrepeat {

namespace {
// The text is checked word for word by the retry tests.
const core::Error kNoBodyCopy = core::New(
    "failed to use retrying middleware: Options.RequestBodyHook is left default and "
    "http.Request.GetBody is not specified");
}

BodyHook DefaultBodyHook(BodyHook next) {
  return [next](const httpc::Request& req) -> core::Result<Hooked> {
    // No body: the getter gives a null body and there is nothing to close.
    if (!req.body) return Hooked{req, NopBodyGetFunc, NopCloseFunc};
    if (req.get_body) {
      // The request's own copy function is used, wrapped so that its failure says where the body
      // came from.
      auto copy = req.get_body;
      BodyGetFunc get = [copy]() -> core::Result<httpc::BodyPtr> {
        auto b = copy();
        if (!b.ok()) {
          return core::Wrap(b.error(), "failed to get copy of request body using request GetBody");
        }
        return b;
      };
      return Hooked{req, get, NopCloseFunc};
    }
    // Neither a body copy nor a next hook: the request is refused before any try.
    return next ? next(req) : NoBodyHook(req);
  };
}

core::Result<Hooked> NoBodyHook(const httpc::Request&) { return kNoBodyCopy; }
core::Result<httpc::BodyPtr> NopBodyGetFunc() { return httpc::BodyPtr(); }
core::Error NopCloseFunc() { return {}; }

std::string OriginalRequestID(const std::string& id, int) { return id; }

std::function<std::string(const std::string&, int)> JoinRequestIDWithWithAttempt(char sep) {
  // With '.', the id "ID" and index 0 give "ID.0".
  return [sep](const std::string& id, int index) { return id + sep + std::to_string(index); };
}

std::vector<logcore::Field> AppendRequestFields(std::vector<logcore::Field> fields,
                                                const httpc::Request& req) {
  std::string id = req.header.Get("X-Request-ID");
  // With an id, method and URL are left out of the fields.
  if (!id.empty()) {
    fields.push_back(logcore::Str("request-id", id));
  } else {
    fields.push_back(logcore::Str("method", req.method));
    // The address's password never; one a peer named, masked as its words.
    std::string url = urlx::Redacted(req.url);
    // A URL named by a peer may contain secrets sent with this request, so they are masked as
    // well.
    if (req.url_from_peer) url = httpc::MaskSecrets(std::move(url), httpc::SentSecrets(req));
    fields.push_back(logcore::Str("url", std::move(url)));
  }
  return fields;
}

}  // namespace reqrepeat
