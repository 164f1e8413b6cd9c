/*
 * Loads recorded HTTP exchanges from JSON fixture files, fills their {name} placeholders with ids,
 * replays them against a fake and reports how the fake's answer differs from the recording. A
 * Fixture comes from LoadFixture and passes through Fill. It is then replayed by ReplayRaw over a
 * plain TCP connection or by Replay through an sdi service client, and the resulting Replayed goes
 * to Differences. Answers are compared by structure and JSON type, with paths written as JSON
 * Pointers. Scalar values are compared only at the pointers the fixture lists as exact.
 */
#include "testing/clusterfake/fixture.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/http/httperr/httperr.h"
#include "testing/httpfake/raw_client.h"

namespace clusterfake {

namespace {

// Escapes a key for a JSON Pointer: '~' becomes ~0 and '/' becomes ~1. Each character is handled
// once, so a '~' produced here is never escaped a second time.
std::string Escape(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The member at pointer `p`; null when there is none.
nlohmann::json At(const nlohmann::json& j, const std::string& p) {
  // An ill-formed pointer and a missing member both throw from at, and both end up as null.
  try {
    return j.at(nlohmann::json::json_pointer(p));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// All three number types report as "number", so an integer recorded where the fake answers a
// float, or the reverse, is no difference.
std::string Kind(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

// Reports structural differences only: a differing kind, a missing or extra object key, or an
// array of another length. Two scalars of the same kind match whatever their values, so value
// checks are left to the exact list in Differences. An empty at stands for the root and is printed
// as "/".
void Compare(const std::string& at, const nlohmann::json& want, const nlohmann::json& got,
             std::vector<std::string>* out) {
  if (Kind(want) != Kind(got)) {
    out->push_back(fmt::format("{}: recorded {} {}, fake answers {} {}", at.empty() ? "/" : at,
                               Kind(want), want.dump(), Kind(got), got.dump()));
    return;
  }
  if (want.is_object()) {
    for (const auto& [key, value] : want.items()) {
      const std::string p = at + "/" + Escape(key);
      if (!got.contains(key)) {
        out->push_back(p + ": recorded, missing in the fake's answer");
        continue;
      }
      Compare(p, value, got.at(key), out);
    }
    for (const auto& [key, value] : got.items()) {
      if (!want.contains(key)) {
        out->push_back(at + "/" + Escape(key) + ": in the fake's answer, not recorded");
      }
    }
  } else if (want.is_array()) {
    // A length mismatch ends the comparison of that array, since its items can no longer be paired
    // by index.
    if (want.size() != got.size()) {
      out->push_back(fmt::format("{}: recorded {} items, fake answers {}", at.empty() ? "/" : at,
                                 want.size(), got.size()));
      return;
    }
    for (size_t i = 0; i < want.size(); ++i) {
      Compare(at + "/" + std::to_string(i), want[i], got[i], out);
    }
  }
}

// Replaces each "{name}" with its id; ids {"net": "n-1"} turn "/networks/{net}" into
// "/networks/n-1". The search resumes after the inserted id, so an id that contains its own
// placeholder is not expanded again.
std::string FilledText(std::string text, const std::map<std::string, std::string>& ids) {
  for (const auto& [name, id] : ids) {
    const std::string key = "{" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), id);
      at += id.size();
    }
  }
  return text;
}

// Only string values are filled; object keys stay as they are.
void FillTexts(nlohmann::json& j, const std::map<std::string, std::string>& ids) {
  if (j.is_string()) {
    j = FilledText(j.get<std::string>(), ids);
  } else if (j.is_structured()) {
    for (auto& item : j) FillTexts(item, ids);
  }
}

}  // namespace

// Fills the request's path, query, raw body, header values and JSON body, and the expected answer.
// setup and the expected response headers are left unchanged.
Fixture Fill(Fixture f, const std::map<std::string, std::string>& ids) {
  f.path = FilledText(f.path, ids);
  f.query = FilledText(f.query, ids);
  f.raw_body = FilledText(f.raw_body, ids);
  for (auto& [name, value] : f.request_headers) value = FilledText(value, ids);
  FillTexts(f.request_body, ids);
  FillTexts(f.answer, ids);
  return f;
}

nlohmann::json Filled(nlohmann::json j, const std::map<std::string, std::string>& ids) {
  FillTexts(j, ids);
  return j;
}

// The caller's headers are written before the fixture's own. A raw body is sent as given and takes
// precedence over the JSON request body, which adds the JSON content type only when it is the one
// sent.
core::Result<Replayed> ReplayRaw(int port, const std::string& prefix, const Fixture& f,
                                 const httpc::Header& header) {
  auto conn = httpfake::RawClient::ConnectTcp(port);
  if (!conn.ok()) return conn.error();
  std::string lines;
  for (const auto& [name, value] : header.fields()) lines += name + ": " + value + "\r\n";
  for (const auto& [name, value] : f.request_headers) lines += name + ": " + value + "\r\n";
  std::string body = f.raw_body;
  if (body.empty() && !f.request_body.is_null()) {
    body = f.request_body.dump();
    lines += "Content-Type: application/json\r\n";
  }
  const std::string target = prefix + f.path + (f.query.empty() ? "" : "?" + f.query);
  if (!conn->SendRequest(f.method, target, body, lines)) {
    return core::New("failed to send " + f.method + " " + target);
  }
  // A HEAD answer is read without a body; every other answer is read as a framed body, with a
  // ten-second limit.
  auto resp = conn->ReadResponse(
      std::chrono::seconds(10),
      f.method == "HEAD" ? httpfake::RawClient::Body::kNone : httpfake::RawClient::Body::kFramed);
  if (!resp.ok()) return resp.error();
  Replayed out;
  out.status = resp->status;
  for (const auto& [name, value] : resp->headers.fields()) out.header.Add(name, value);
  // An empty body becomes null.
  out.answer =
      resp->body.empty() ? nlohmann::json() : nlohmann::json::parse(resp->body, nullptr, false);
  if (out.answer.is_discarded()) out.answer = resp->body;  // a text answer, compared as text
  return out;
}

// Only request and status are required. method defaults to GET, and the other fields default to
// empty text, null, an empty object or an empty list.
core::Result<Fixture> LoadFixture(const std::string& relative) {
  const std::string path = std::string(TM_SOURCE_DIR) + "/testing/clusterfake/fixtures/" + relative;
  std::ifstream in(path);
  if (!in) return core::New("cannot open fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) return core::New("fixture " + path + " is not JSON");
  if (!j.is_object() || !j.contains("request") || !j.contains("status")) {
    return core::New("fixture " + path + " is not an object with a request and a status");
  }
  Fixture f;
  const nlohmann::json& r = j["request"];
  f.method = r.value("method", "GET");
  f.path = r.value("path", "");
  f.query = r.value("query", "");
  f.request_body = r.value("body", nlohmann::json());
  f.setup = j.value("setup", nlohmann::json::object());
  f.status = j["status"].get<int>();
  f.answer = j.value("answer", nlohmann::json());
  for (const auto& e : j.value("exact", nlohmann::json::array())) {
    f.exact.push_back(e.get<std::string>());
  }
  for (const auto& e : j.value("only", nlohmann::json::array())) {
    f.only.push_back(e.get<std::string>());
  }
  const nlohmann::json headers = j.value("headers", nlohmann::json::object());
  for (const auto& [name, values] : headers.items()) {
    f.headers.emplace_back(name, values.get<std::vector<std::string>>());
  }
  for (const auto& name : j.value("headers_present", nlohmann::json::array())) {
    f.headers_present.push_back(name.get<std::string>());
  }
  const nlohmann::json request_headers = r.value("headers", nlohmann::json::object());
  for (const auto& [name, value] : request_headers.items()) {
    f.request_headers.emplace_back(name, value.get<std::string>());
  }
  f.raw_body = r.value("raw_body", "");
  f.followed_by = j.value("followed_by", nlohmann::json());
  return f;
}

// call.ok is set to the recorded status, and the first successful answer's status, headers and
// body are captured.
core::Result<Replayed> Replay(const core::Context& ctx, const sdi::serviceClientHolder& holder,
                              const std::string& base, const Fixture& f) {
  Replayed out;
  core::Error err = holder.Do(ctx, "fixture", [&](const sdi::ServiceClient& sc) -> core::Error {
    sdi::Call call;
    call.method = f.method;
    call.url = base + f.path + (f.query.empty() ? "" : "?" + f.query);
    if (!f.request_body.is_null()) call.json = f.request_body.dump();
    call.ok = {f.status};
    auto answer = sc.Do(call);
    if (answer.ok()) {
      out.status = answer->status;
      out.header = answer->header;
      out.answer = answer->body.empty() ? nlohmann::json()
                                        : nlohmann::json::parse(answer->body, nullptr, false);
      return {};
    }
    // A refused status arrives as an httperr::StatusError, whose status and body are captured like
    // an answer so that Differences can report them. Any other error is returned as it is.
    auto* refused = core::As<httperr::StatusError>(answer.error());
    if (!refused) return answer.error();
    out.status = refused->status();
    out.answer = refused->body().empty() ? nlohmann::json()
                                         : nlohmann::json::parse(refused->body(), nullptr, false);
    return {};
  });
  if (err) return err;
  return out;
}

// Returns one line per difference, and no lines when the answer matches. With an only list, just
// the parts at those pointers are compared, and a pointer absent on both sides compares null with
// null, which is no difference.
std::vector<std::string> Differences(const Fixture& f, int status, const nlohmann::json& answer) {
  std::vector<std::string> out;
  if (status != f.status) {
    out.push_back(fmt::format("status: recorded {}, fake answers {}", f.status, status));
  }
  if (f.only.empty()) {
    Compare("", f.answer, answer, &out);
  } else {
    for (const std::string& p : f.only) Compare(p, At(f.answer, p), At(answer, p), &out);
  }
  // Exact pointers compare whole values, which Compare never does for scalars.
  for (const std::string& e : f.exact) {
    const nlohmann::json want = At(f.answer, e);
    const nlohmann::json got = At(answer, e);
    if (want != got) {
      out.push_back(fmt::format("{}: recorded {}, fake answers {}", e, want.dump(), got.dump()));
    }
  }
  return out;
}

// Adds the header checks: each recorded header must have exactly the recorded values in the same
// order, and each name in headers_present must have at least one value.
std::vector<std::string> Differences(const Fixture& f, const Replayed& got) {
  std::vector<std::string> out = Differences(f, got.status, got.answer);
  for (const auto& [name, want] : f.headers) {
    const std::vector<std::string> have = got.header.Values(name);
    if (have != want) {
      out.push_back(fmt::format("header {}: recorded {}, fake answers {}", name,
                                nlohmann::json(want).dump(), nlohmann::json(have).dump()));
    }
  }
  for (const std::string& name : f.headers_present) {
    if (got.header.Values(name).empty()) out.push_back("header " + name + ": recorded, missing");
  }
  return out;
}

}  // namespace clusterfake
