#include "testing/clusterfake/fixture.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "connector/internal/openstack/sdi/service_client.h"
#include "connector/internal/openstack/sdi/status_error.h"
#include "pkg/http/httperr/httperr.h"

namespace clusterfake {

namespace {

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
  try {
    return j.at(nlohmann::json::json_pointer(p));
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

std::string Kind(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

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

}  // namespace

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
  return f;
}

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
  for (const std::string& e : f.exact) {
    const nlohmann::json want = At(f.answer, e);
    const nlohmann::json got = At(answer, e);
    if (want != got) {
      out.push_back(fmt::format("{}: recorded {}, fake answers {}", e, want.dump(), got.dump()));
    }
  }
  return out;
}

std::vector<std::string> Differences(const Fixture& f, const Replayed& got) {
  std::vector<std::string> out = Differences(f, got.status, got.answer);
  for (const auto& [name, want] : f.headers) {
    const std::vector<std::string> have = got.header.Values(name);
    if (have != want) {
      out.push_back(fmt::format("header {}: recorded {}, fake answers {}", name,
                                nlohmann::json(want).dump(), nlohmann::json(have).dump()));
    }
  }
  return out;
}

}  // namespace clusterfake
