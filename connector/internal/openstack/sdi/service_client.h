// ServiceClient: one service of the login's catalog (its endpoint, resource base and
// microversion) as one attempt of an operation sees it: it carries the attempt's context and
// its own copy of the token. Do sends one request; a 401 answer re-authenticates (one token
// request for any number of attempts refused with the same token) and repeats the request once.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/options.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/header.h"
#include "pkg/urlx/query.h"

namespace sdi {

class ClientState;
struct AttemptToken;
class ServiceClient;

// The services a facade can be made for.
enum class ServiceKind {
  kIdentity,
  kCompute,
  kNetwork,
  kBlockStorage,
  kImage,
  kPlacement,
  kMetric
};

// The service client of `kind` on the client's state: the endpoint from the login's catalog
// (or, for the identity service without endpoint options, the auth address), with the
// microversion. The endpoint options' empty region and availability come from the client's
// common endpoint options.
core::Result<ServiceClient> MakeServiceClient(const std::shared_ptr<ClientState>& state,
                                              ServiceKind kind, const std::string& microversion,
                                              EndpointOpts endpoint_opts);

// One request of a service client.
struct Call {
  std::string method;
  // Below the resource base; each segment is escaped as exactly one path segment, so an id
  // can neither add nor remove a level ("", "." and ".." are refused).
  std::vector<std::string> path;
  urlx::Values query;
  // When set, this absolute URL is requested instead of path and query: an address a peer
  // named (a next-page link), so the request log and every error text show it masked
  // (ShownPeerURL).
  std::string url;
  // The JSON text of the body; none: no body.
  std::optional<std::string> json;
  // A streamed body (sent once: a 401 answer cannot repeat it) with its type and length
  // (-1: unknown).
  httpc::BodyPtr stream;
  int64_t stream_length = -1;
  std::string stream_content_type;
  // Accepted statuses; empty: 200 for GET, 201 and 202 for POST and PUT, 200, 202 and 204
  // for PATCH, 202 and 204 for DELETE, 204 for HEAD.
  std::vector<int> ok;
  httpc::Header header;
  // The answer's body is not read (it is drained and dropped).
  bool discard_answer = false;
  // The request names the token it is sent with as its subject (X-Subject-Token): the
  // validation of the client's own token, which tells who the client is. The token stays
  // inside the client; a repeat after a re-authentication names the new one.
  bool subject_is_own_token = false;

  static Call Get(std::vector<std::string> path, std::vector<int> ok = {200});
  static Call Delete(std::vector<std::string> path, std::vector<int> ok = {202, 204});
  // The body is `body` encoded as JSON.
  static Call WithBody(std::string method, std::vector<std::string> path,
                       const nlohmann::json& body, std::vector<int> ok);
};

struct Answer {
  int status = 0;
  httpc::Header header;
  std::string body;
};

// The largest answer body read; a longer one fails the request.
inline constexpr size_t kMaxAnswerBytes = 64 << 20;

// Parses an answer body as JSON within the size and depth limits of outside input.
core::Result<nlohmann::json> DecodeJSON(std::string_view body);

class ServiceClient {
 public:
  ServiceClient() = default;

  // Sends the request. An answer with a status outside the accepted ones is a StatusError; a
  // 401 is first answered by a re-authentication and one repeat (see status_error.h for the
  // errors of that path).
  core::Result<Answer> Do(const Call& call) const;
  // Do, then the answer's body decoded as JSON (an empty body reads as null).
  core::Result<nlohmann::json> DoJSON(const Call& call) const;

  // The service's endpoint from the catalog, ending with "/".
  const std::string& endpoint() const { return endpoint_; }
  // Where the service's resources start: the endpoint with the API version where the service
  // needs one ("v2.0/" of the network service, "v2/" of the image service), else the endpoint.
  const std::string& resource_base() const { return resource_base_; }
  // The resource base followed by the segments, each escaped as one segment.
  core::Result<std::string> URL(const std::vector<std::string>& segments) const;
  const std::string& service_type() const { return service_type_; }
  const std::string& microversion() const { return microversion_; }
  // The attempt's context.
  const core::Context& ctx() const { return ctx_; }
  // `text`, a peer's words, with the token this client sends and every value the process
  // holds masked.
  std::string MaskPeerText(std::string text) const;
  // `url`, an address a peer named, as texts show it: MaskPeerText with the password of its
  // user information masked too.
  std::string ShownPeerURL(const std::string& url) const;

 private:
  friend class serviceClientHolder;
  friend core::Result<ServiceClient> MakeServiceClient(const std::shared_ptr<ClientState>&,
                                                       ServiceKind, const std::string&,
                                                       EndpointOpts);

  core::Result<Answer> Send(const std::string& url, const Call& call,
                            const std::string& token) const;

  std::shared_ptr<ClientState> state_;
  std::string endpoint_;
  std::string resource_base_;
  std::string service_type_;  // catalog type
  std::string api_service_;   // the service name of the OpenStack-API-Version header
  std::string microversion_;
  core::Context ctx_;
  std::shared_ptr<AttemptToken> token_;
};

}  // namespace sdi
