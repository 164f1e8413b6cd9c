// OpenStackAdmin: the suite's own administrator client of a real cloud, named by the usual
// OpenStack environment (OS_AUTH_URL, OS_USERNAME, OS_PASSWORD, OS_PROJECT_NAME,
// OS_USER_DOMAIN_NAME, OS_PROJECT_DOMAIN_NAME, OS_REGION_NAME; the *_ID forms too). It logs in
// with a project-scoped token and calls the services its catalog lists, plain JSON over
// libcurl, independent of the daemon's own clients, so that what it reads is the cloud's
// answer and not the daemon's reading of it.
//
//   auto admin = acceptance::OpenStackAdmin::FromEnvironment();   // nullopt: no cloud named
//   auto nets = admin->Get("network", "/v2.0/networks");           // {status, body}
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace acceptance {

struct Reply {
  long status = 0;  // 0: no answer (the error says why)
  nlohmann::json body;
  std::string raw;
  std::string error;
  std::string subject_token;  // a login's token (X-Subject-Token)
  bool ok() const { return status >= 200 && status < 300; }
};

struct CloudEnv {
  std::string auth_url;  // ".../v3"
  std::string username;
  std::string password;
  std::string project_name;
  std::string project_id;
  std::string user_domain_name;
  std::string user_domain_id;
  std::string project_domain_name;
  std::string project_domain_id;
  std::string region;

  // The cloud the environment names; nullopt with the missing variable in `why`.
  static std::optional<CloudEnv> Read(std::string* why);
};

class OpenStackAdmin {
 public:
  // Logs in; nullopt with the reason in `why`.
  static std::unique_ptr<OpenStackAdmin> Login(const CloudEnv& env, std::string* why);

  // A call to the service of `type` ("identity", "compute", "network", "volumev3", "image"),
  // `path` relative to its endpoint (the compute and volume ones include the project).
  Reply Call(const std::string& method, const std::string& type, const std::string& path,
             const nlohmann::json& body = nullptr,
             const std::map<std::string, std::string>& headers = {}) const;
  Reply Get(const std::string& type, const std::string& path) const {
    return Call("GET", type, path);
  }

  const CloudEnv& env() const { return env_; }
  const std::string& project_id() const { return project_id_; }
  const std::string& user_id() const { return user_id_; }
  // The endpoint URL of `type` in the region (empty when the catalog has none).
  std::string Endpoint(const std::string& type) const;

 private:
  OpenStackAdmin() = default;

  CloudEnv env_;
  std::string token_;
  std::string project_id_;
  std::string user_id_;
  std::map<std::string, std::string> endpoints_;  // type -> public URL
};

// One HTTP exchange.
Reply HttpCall(const std::string& method, const std::string& url, const std::string& body,
               const std::map<std::string, std::string>& headers);

}  // namespace acceptance
