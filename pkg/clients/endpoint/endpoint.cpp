/*
 * Implements the immutable Endpoint builder and the Performer that runs one HTTP call on it. Every
 * With* method changes a copy of the receiver, so a base endpoint can be shared and extended
 * freely. PerformRequest first applies the endpoint wraps, then builds a Job around the HTTP
 * client and wraps it in the advanced middlewares. It runs that job with a producer that builds
 * the request and a consumer that routes the response to handlers by status. A local media-type
 * parser backs ExpectContentType.
 */
#include "pkg/clients/endpoint/endpoint.h"

#include <nlohmann/json.hpp>

#include "pkg/http/httpc/owned_response.h"
#include "pkg/http/httperr/httperr.h"
#include "pkg/json_converter/parse.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/path.h"
#include "pkg/urlx/redact.h"

namespace endpoint {

namespace {

struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// The type is the text before the first ';', trimmed and lowercased, and must be "a/b" with both
// sides non-empty. Each later parameter is key=value, with the key lowercased and the value
// trimmed and stripped of enclosing double quotes. Example: "Application/JSON; charset=\"utf-8\""
// gives "application/json" with charset "utf-8".
core::Result<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  size_t semi = v.find(';');
  mt.type = strx::ToLower(strx::Trim(v.substr(0, semi)));
  size_t slash = mt.type.find('/');
  if (mt.type.empty()) return core::New("mime: no media type");
  // Rejects "nonsense", "/json" and "text/".
  if (slash == std::string::npos || slash == 0 || slash + 1 == mt.type.size()) {
    return core::New("mime: expected slash after first token");
  }
  while (semi != std::string_view::npos) {
    v = v.substr(semi + 1);
    semi = v.find(';');
    std::string param = strx::Trim(v.substr(0, semi));
    // Empty parameters, as from a trailing ';' or ";;", are skipped; `semi` has already advanced,
    // so the loop still ends.
    if (param.empty()) continue;
    size_t eq = param.find('=');
    // A parameter without '=' or with an empty key fails the whole parse.
    if (eq == std::string::npos || eq == 0) return core::New("mime: invalid media parameter");
    std::string value = strx::Trim(std::string_view(param).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A repeated key keeps its last value.
    mt.params[strx::ToLower(strx::Trim(std::string_view(param).substr(0, eq)))] = value;
  }
  return mt;
}

}  // namespace

Endpoint Endpoint::WithURL(urlx::URL url) const {
  Endpoint e = *this;
  e.u_ = std::move(url);
  return e;
}

Endpoint Endpoint::WithJoinedPath(const std::vector<std::string>& segments) const {
  return WithJoinedNamedPath(urlx::JoinPath(segments), segments);
}

Endpoint Endpoint::WithJoinedNamedPath(const std::string& name,
                                       const std::vector<std::string>& segments) const {
  Endpoint e = *this;
  auto joined = urlx::JoinSegments(u_, segments);
  if (joined.ok()) {
    e.u_ = std::move(*joined);
  } else if (!e.url_err_) {
    e.url_err_ = joined.error();
  }
  e.name_ = urlx::JoinPath({name_, name});
  return e;
}

// The existing query is re-read keeping only valid pairs, handed to `edit`, and encoded back into
// the copy.
Endpoint Endpoint::WithQuery(const std::function<void(urlx::Values&)>& edit) const {
  urlx::Values v = urlx::ParseQueryKeepValid(u_.raw_query);
  edit(v);
  Endpoint e = *this;
  e.u_.raw_query = v.Encode();
  e.u_.force_query = false;
  return e;
}

Endpoint Endpoint::WithQueryParameter(const std::string& key,
                                      std::vector<std::string> values) const {
  return WithQuery([&](urlx::Values& v) { v.SetAll(key, std::move(values)); });
}

// Each producer middleware wraps the request producer at call time, applied from last to first.
// The first in the list is therefore outermost and sees the context first.
Endpoint Endpoint::WithMiddleware(MiddlewareList mws) const {
  return WithAdvancedMiddleware([mws](Job job) -> Job {
    return [mws, job](RequestProducer produce, ResponseConsumer consume) {
      for (auto it = mws.rbegin(); it != mws.rend(); ++it) produce = (*it)(std::move(produce));
      return job(std::move(produce), std::move(consume));
    };
  });
}

Endpoint Endpoint::WithAdvancedMiddleware(AdvancedMiddleware mw) const {
  Endpoint e = *this;
  e.mws_.push_back(std::move(mw));
  return e;
}

Endpoint Endpoint::WithWrap(EndpointWrap wrap) const {
  Endpoint e = *this;
  e.wrap_.push_back(std::move(wrap));
  return e;
}

// A fresh call has no body, an empty content type and UnexpectedStatus as its fallback.
Performer Endpoint::With(std::string method) const {
  Performer p;
  p.e_ = *this;
  p.method_ = std::move(method);
  p.default_handler_ = UnexpectedStatus;
  return p;
}

// Setting one body kind clears the other, so the last body given wins.
Performer Performer::RequestBodyJSON(nlohmann::json value) const {
  Performer p = *this;
  p.body_json_ = std::make_shared<const nlohmann::json>(std::move(value));
  p.body_ordered_json_.reset();
  p.request_content_type_ = "application/json";
  return p;
}

Performer Performer::RequestBodyOrderedJSON(nlohmann::ordered_json value) const {
  Performer p = *this;
  p.body_ordered_json_ = std::make_shared<const nlohmann::ordered_json>(std::move(value));
  p.body_json_.reset();
  p.request_content_type_ = "application/json";
  return p;
}

PerformerCase Performer::Case(std::vector<int> codes) const {
  return PerformerCase(*this, std::move(codes));
}

// Handlers are appended, so repeated Case calls for the same code queue after earlier ones.
Performer PerformerCase::Then(std::vector<ResponseHandler> handlers) const {
  Performer p = p_;
  for (int code : codes_) {
    auto& list = p.handlers_[code];
    list.insert(list.end(), handlers.begin(), handlers.end());
  }
  return p;
}

Performer Performer::Default(ResponseHandler handler) const {
  Performer p = *this;
  p.default_handler_ = std::move(handler);
  return p;
}

core::Error Performer::PerformRequest(const core::Context& ctx) const {
  Endpoint e = e_;
  // Wraps run in order on a copy, each seeing the endpoint as earlier wraps left it, including its
  // final name and URL.
  for (const auto& w : e_.wrap_) e = w(e);

  const httpc::Client http = e.http_;
  Job job = [http](RequestProducer produce, ResponseConsumer consume) -> Call {
    return [http, produce, consume](const core::Context& c) -> core::Error {
      auto req = produce(c);
      if (!req.ok()) return req.error();
      auto resp = http.Do(*req);
      if (!resp.ok()) return resp.error();
      const httpc::OwnedResponse owned(std::move(*resp));
      return consume(c, *owned);
    };
  };
  // Applied in reverse, so the first advanced middleware added ends up outermost.
  for (auto it = e.mws_.rbegin(); it != e.mws_.rend(); ++it) job = (*it)(std::move(job));

  // Everything the producer and consumer need is captured by value, so they do not refer back to
  // this Performer.
  const core::Error url_err = e.url_err_;
  const std::string url = e.u_.String();
  const std::string method = method_;
  const std::string content_type = request_content_type_;
  const auto body_json = body_json_;
  const auto body_ordered_json = body_ordered_json_;
  RequestProducer produce = [=](const core::Context& c) -> core::Result<httpc::Request> {
    if (url_err) return core::Wrap(url_err, "failed to create http request");
    std::string body;
    // Encoding happens here, at call time. A dump exception, such as invalid UTF-8 in a string,
    // becomes an error instead of escaping.
    if (body_json || body_ordered_json) {
      try {
        body = body_json ? body_json->dump() : body_ordered_json->dump();
      } catch (const std::exception& ex) {
        return core::Wrap(
            core::New("failed to encode request body: " + json_converter::ExceptionText(ex)),
            "failed to get request body");
      }
    }
    httpc::Request req = httpc::NewRequest(c, method, url, std::move(body));
    // Set even when empty, so a call without a body sends an empty Content-Type header.
    req.header.Set("Content-Type", content_type);
    return req;
  };
  const auto handlers = handlers_;
  const ResponseHandler fallback = default_handler_;
  const ResponseProcessFuncList processors = e.rsp_;
  ResponseConsumer consume = [handlers, fallback, processors](const core::Context&,
                                                              httpc::Response& resp) {
    // When the status has an entry, its handlers run in order instead of the fallback; an entry
    // with no handlers simply accepts the response.
    auto it = handlers.find(resp.status);
    if (it != handlers.end()) {
      for (const auto& h : it->second) {
        if (core::Error err = h(resp)) return err;
      }
    } else if (core::Error err = fallback(resp)) {
      return err;
    }
    // Endpoint response processors run only after the status handling succeeded.
    for (const auto& p : processors) {
      if (core::Error err = p(resp)) return err;
    }
    return core::Error();
  };
  return job(produce, consume)(ctx);
}

ResponseHandler ExpectContentType(std::string media_type, std::string charset) {
  return [media_type, charset](httpc::Response& resp) -> core::Error {
    std::string value = resp.header.Get("Content-Type");
    if (!resp.header.Has("Content-Type")) return {};
    auto mt = ParseMediaType(value);
    if (!mt.ok()) return core::Wrap(mt.error(), "failed to parse Content-Type");
    auto cs = mt->params.find("charset");
    // Only the charset parameter is checked, and it is compared case-sensitively: "UTF-8" fails
    // against "utf-8", while the media type was lowercased by the parser.
    if (mt->type != media_type || (cs != mt->params.end() && cs->second != charset)) {
      return core::New("unexpected content type " + strx::Quote(value) +
                       " in response with status " + std::to_string(resp.status) + " to " +
                       resp.request.method + " " + urlx::Redacted(resp.request.url));
    }
    return {};
  };
}

}  // namespace endpoint
