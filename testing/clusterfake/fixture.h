// Fixture: a recorded answer of a real OpenStack service, kept under
// testing/clusterfake/fixtures/<service>/<case>.json, and the comparison of a fake's answer
// with it. A fake is held to the recorded answer's status and shape (the same keys at every
// level, arrays of the same length, values of the same JSON type); the members named in
// "exact" (JSON pointers) must also have the recorded values. Ids, dates and addresses differ
// between any two runs, so they are compared by shape only.
//
//   {"request": {"method": "GET", "path": "/v3/projects", "query": "tags=a"},
//    "setup": {"list_limit": 2},                    // what the test sets on the fake
//    "status": 200,
//    "answer": {"projects": [...], "links": {...}, "truncated": true},
//    "exact": ["/truncated", "/links/next"],
//    "only": ["/links"]}                             // optional: compare these members only
//
// A request may also carry "headers" (sent as they stand) and a "raw_body" (a text body sent
// instead of JSON); an answer's "headers" are compared by value and "headers_present" by name
// only (a token, a Location that names a new id). "{name}" in the request, and in the texts of
// the answer, stands for an id that the test's setup made (Fill).
//
//   auto f = clusterfake::LoadFixture("keystone/projects-list-truncated.json");
//   ASSERT_OK(f);
//   EXPECT_THAT(clusterfake::Differences(*f, reply.status, reply_json), ::testing::IsEmpty());
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/internal/openstack/sdi/service_client_holder.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/http/httpc/header.h"

namespace clusterfake {

struct Fixture {
  std::string method;
  std::string path;
  std::string query;
  nlohmann::json request_body;  // null when the request has none
  nlohmann::json setup;         // object; what the test sets on the fake before the request
  int status = 0;
  nlohmann::json answer;  // null for an answer without a body
  std::vector<std::string> exact;
  // When not empty, only these members (JSON pointers) are compared by shape, not the whole
  // answer: for answers whose objects carry more members than the fake models.
  std::vector<std::string> only;
  // Headers of the answer, each with every value it had, in order ({"Vary": ["a", "b"]}).
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  // Headers the answer must have, whatever their value.
  std::vector<std::string> headers_present;
  // Headers of the request, and a body sent as it stands (not JSON) when not empty.
  std::vector<std::pair<std::string, std::string>> request_headers;
  std::string raw_body;
  // What the recording noted of the service's state after the request, where it did (the
  // objects the request made besides its answer); null otherwise.
  nlohmann::json followed_by;
};

// Reads the fixture at `relative` below testing/clusterfake/fixtures of the source tree.
core::Result<Fixture> LoadFixture(const std::string& relative);

// The fake's answer to the fixture's request.
struct Replayed {
  int status = 0;
  httpc::Header header;   // of an accepted answer
  nlohmann::json answer;  // null for an empty body
};

// Sends the fixture's request to `base` + its path and query through a facade's runner (so
// with the login's token), and returns the answer, refused or not.
core::Result<Replayed> Replay(const core::Context& ctx, const sdi::serviceClientHolder& holder,
                              const std::string& base, const Fixture& f);

// The fixture with every "{name}" of `ids` replaced by its id: in the request's path, query,
// headers and body, and in the answer's texts.
Fixture Fill(Fixture f, const std::map<std::string, std::string>& ids);
// `j` with every "{name}" of `ids` in its texts replaced (a setup's objects).
nlohmann::json Filled(nlohmann::json j, const std::map<std::string, std::string>& ids);

// Sends the fixture's request on a plain connection to the server at `port`, below `prefix`
// (the service's path on that server: "/compute/v2.1"), with `header` (an X-Auth-Token, or
// none for the requests that go without one) and the fixture's own request headers; returns
// the answer with its headers, whatever its status.
core::Result<Replayed> ReplayRaw(int port, const std::string& prefix, const Fixture& f,
                                 const httpc::Header& header = {});

// Where an answer (`status`, `answer`: the body as JSON, null when empty) differs from the
// fixture's: one line per difference, naming the JSON pointer; empty when none.
std::vector<std::string> Differences(const Fixture& f, int status, const nlohmann::json& answer);
// Differences, and also where the headers of `got` differ from the recorded ones.
std::vector<std::string> Differences(const Fixture& f, const Replayed& got);

}  // namespace clusterfake
