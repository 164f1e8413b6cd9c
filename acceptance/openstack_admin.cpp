/*
 * Reads an OpenStack cloud's credentials from the OS_* environment, logs in for a project-scoped
 * token and sends JSON requests to the services that token's catalog lists, over libcurl.
 * CloudEnv::Read yields the CloudEnv that Login needs. Login stores the token, the project and
 * user ids, and a map from service type to public URL. Endpoint and Call read that map. HttpCall
 * does each exchange for both Login and Call: it gathers the body and the headers, parses the body
 * as JSON and picks out X-Subject-Token.
 */
#include "acceptance/openstack_admin.h"

#include <curl/curl.h>

#include <cstdlib>
#include <vector>

namespace acceptance {
namespace {

using nlohmann::json;

// An unset variable gives an empty string, so Read treats unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Returning size * n tells curl every byte was taken; any other count would make curl abort the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Every header line, the status line included, is kept raw with its CRLF for HeaderValue to split.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The value of response header `name` (case-insensitive) in `headers`.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  size_t at = 0;
  while (at < headers.size()) {
    size_t end = headers.find("\r\n", at);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(at, end - at);
    // Skips the CRLF; on the last line end is headers.size(), so at passes the size and the loop
    // ends.
    at = end + 2;
    const size_t colon = line.find(':');
    // The colon must sit exactly at name.size(), so only a whole field name matches: in
    // "X-Subject-Token: abc" the colon is at 15, the length of the name, and the value is "abc"
    // once the leading space goes.
    if (colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  return "";
}

}  // namespace

std::optional<CloudEnv> CloudEnv::Read(std::string* why) {
  CloudEnv e;
  e.auth_url = Env("OS_AUTH_URL");
  e.username = Env("OS_USERNAME");
  e.password = Env("OS_PASSWORD");
  e.project_name = Env("OS_PROJECT_NAME");
  e.project_id = Env("OS_PROJECT_ID");
  e.user_domain_name = Env("OS_USER_DOMAIN_NAME");
  e.user_domain_id = Env("OS_USER_DOMAIN_ID");
  e.project_domain_name = Env("OS_PROJECT_DOMAIN_NAME");
  e.project_domain_id = Env("OS_PROJECT_DOMAIN_ID");
  e.region = Env("OS_REGION_NAME");
  std::string missing;
  if (e.auth_url.empty()) missing += " OS_AUTH_URL";
  if (e.username.empty()) missing += " OS_USERNAME";
  if (e.password.empty()) missing += " OS_PASSWORD";
  // Project and user domain each accept a name or an id; the message names only the _NAME form.
  if (e.project_name.empty() && e.project_id.empty()) missing += " OS_PROJECT_NAME";
  if (e.user_domain_name.empty() && e.user_domain_id.empty()) missing += " OS_USER_DOMAIN_NAME";
  if (!missing.empty()) {
    *why = "no OpenStack cloud named by the environment (missing:" + missing + ")";
    return std::nullopt;
  }
  while (!e.auth_url.empty() && e.auth_url.back() == '/') e.auth_url.pop_back();
  if (e.auth_url.size() < 3 || e.auth_url.substr(e.auth_url.size() - 3) != "/v3") {
    e.auth_url += "/v3";
  }
  return e;
}

Reply HttpCall(const std::string& method, const std::string& url, const std::string& body,
               const std::map<std::string, std::string>& headers) {
  Reply r;
  CURL* c = curl_easy_init();
  if (!c) {
    r.error = "curl_easy_init failed";
    return r;
  }
  struct curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::string out;
  std::string head;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // Keeps curl from using signals for its timeout, since this may run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
  // Without a body no POST fields are set, so CUSTOMREQUEST alone names the method.
  if (!body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // Only a transport failure sets error and leaves status at 0; HTTP error statuses come back as
  // answers.
  if (rc != CURLE_OK) {
    r.error = std::string(method) + " " + url + ": " + curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.raw = out;
    // With exceptions off, a body that is empty or not JSON parses as discarded; it becomes null
    // so callers test one case.
    r.body = json::parse(out, nullptr, false);
    if (r.body.is_discarded()) r.body = nullptr;
    // The token a login issues comes in a header, never in the body.
    r.subject_token = HeaderValue(head, "X-Subject-Token");
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

std::unique_ptr<OpenStackAdmin> OpenStackAdmin::Login(const CloudEnv& env, std::string* why) {
  json user = {{"name", env.username}, {"password", env.password}};
  // A user domain id, when given, wins over the name.
  user["domain"] = env.user_domain_id.empty() ? json{{"name", env.user_domain_name}}
                                              : json{{"id", env.user_domain_id}};
  json project;
  if (!env.project_id.empty()) {
    project = {{"id", env.project_id}};
  } else {
    project = {{"name", env.project_name}};
    if (!env.project_domain_id.empty()) {
      project["domain"] = {{"id", env.project_domain_id}};
    } else {
      // With neither project domain form set, the user domain name stands in.
      project["domain"] = {{"name", env.project_domain_name.empty() ? env.user_domain_name
                                                                    : env.project_domain_name}};
    }
  }
  const json req = {{"auth",
                     {{"identity", {{"methods", {"password"}}, {"password", {{"user", user}}}}},
                      {"scope", {{"project", project}}}}}};
  Reply r = HttpCall("POST", env.auth_url + "/auth/tokens", req.dump(),
                     {{"Content-Type", "application/json"}});
  // A token issue answers 201. For status 0 the message carries curl's error, otherwise the first
  // 300 bytes of the body.
  if (r.status != 201) {
    *why = "login to " + env.auth_url + " failed: status " + std::to_string(r.status) + " " +
           (r.status == 0 ? r.error : r.raw.substr(0, 300));
    return nullptr;
  }
  std::unique_ptr<OpenStackAdmin> a(new OpenStackAdmin());
  a->env_ = env;
  a->token_ = r.subject_token;
  const json& t = r.body["token"];
  a->project_id_ = t["project"]["id"].get<std::string>();
  a->user_id_ = t["user"]["id"].get<std::string>();
  for (const json& svc : t.value("catalog", json::array())) {
    for (const json& ep : svc.value("endpoints", json::array())) {
      // Only public endpoints count. A region, when set, filters by region_id, falling back to
      // region. A later match for a type overwrites an earlier one.
      if (ep.value("interface", "") != "public") continue;
      if (!env.region.empty() && ep.value("region_id", ep.value("region", "")) != env.region) {
        continue;
      }
      a->endpoints_[svc.value("type", "")] = ep.value("url", "");
    }
  }
  // Identity is set from auth_url without the "/v3" Read ensured, so callers pass paths such as
  // "/v3/users".
  a->endpoints_["identity"] = env.auth_url.substr(0, env.auth_url.size() - 3);
  return a;
}

std::string OpenStackAdmin::Endpoint(const std::string& type) const {
  auto it = endpoints_.find(type);
  // A catalog may list block storage as "block-storage" rather than "volumev3".
  if (it == endpoints_.end() && type == "volumev3") it = endpoints_.find("block-storage");
  if (it == endpoints_.end()) return "";
  std::string url = it->second;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Reply OpenStackAdmin::Call(const std::string& method, const std::string& type,
                           const std::string& path, const json& body,
                           const std::map<std::string, std::string>& headers) const {
  const std::string base = Endpoint(type);
  if (base.empty()) {
    Reply r;
    r.error = "the catalog has no " + type + " endpoint";
    return r;
  }
  std::map<std::string, std::string> h = headers;
  // The token and Accept replace any the caller passed.
  h["X-Auth-Token"] = token_;
  h["Accept"] = "application/json";
  if (!body.is_null()) h["Content-Type"] = "application/json";
  // Compute calls get microversion 2.79 unless the caller chose one.
  if (type == "compute" && !h.count("OpenStack-API-Version")) {
    h["OpenStack-API-Version"] = "compute 2.79";
  }
  return HttpCall(method, base + path, body.is_null() ? "" : body.dump(), h);
}

}  // namespace acceptance
