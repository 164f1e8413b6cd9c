// Request and Response: one HTTP exchange as the client stack passes it from stage to stage.
// A Request is a value: stages that change it work on a copy (the header map is copied with
// it; the body is shared).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/core/secret.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/header.h"

namespace httpc {

// Gives a fresh copy of a request body, so that a request can be sent again.
using GetBodyFunc = std::function<core::Result<BodyPtr>()>;

struct Request {
  core::Context ctx;
  std::string method;
  // The absolute URL, as sent.
  std::string url;
  Header header;
  // Nullptr: no body.
  BodyPtr body;
  // Set when the body can be produced again (bodies made from bytes in memory).
  GetBodyFunc get_body;
  // The declared length of the body; -1 when not known (sent chunked).
  int64_t content_length = 0;
  // The body is a secret (NewSecretRequest): stages that would copy it to show it leave it be.
  bool secret_body = false;
  // The URL was named by a peer (the key set's address in a discovery document): the stages
  // that show it (the request log, error texts) mask it as a peer's words (MaskSecrets).
  bool url_from_peer = false;
  // Asked before a redirect to `to` is followed; an error ends the call with it instead.
  // Unset: the transport's own rules alone.
  std::function<core::Error(const std::string& to)> check_redirect;

  Request WithContext(core::Context c) const {
    Request r = *this;
    r.ctx = std::move(c);
    return r;
  }
};

// A request with a body held in memory: its length is declared and a copy can be made for
// every try. An empty `body` makes a request without a body.
Request NewRequest(core::Context ctx, std::string method, std::string url, std::string body = {});

// A request whose body is a secret (a login with a password). Every try reads the one copy in
// place instead of copying it; that copy is wiped once the request, its copies and the
// responses that keep it are gone.
Request NewSecretRequest(core::Context ctx, std::string method, std::string url, core::Secret body);

// A request whose body is streamed from `body` (length `content_length`, -1 when unknown).
Request NewStreamingRequest(core::Context ctx, std::string method, std::string url, BodyPtr body,
                            int64_t content_length);

struct Response {
  int status = 0;
  Header header;
  // The declared length of the body; -1 when not declared.
  int64_t content_length = -1;
  // Never nullptr; the caller closes it.
  BodyPtr body;
  // The request that produced this response.
  Request request;
};

using ResponsePtr = std::shared_ptr<Response>;

// A response that a stage may change before passing it on: `resp` itself when no one else
// holds it (the usual case: stages hand responses down and keep none), otherwise a copy.
ResponsePtr Unshared(ResponsePtr resp);

}  // namespace httpc
