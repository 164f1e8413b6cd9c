#include "testing/example_config.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace tmtest {

std::string ExampleConfigText() {
  std::ifstream in(std::string(TM_SOURCE_DIR) + "/deploy/config.yaml");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WithDatabase(std::string yaml, const database::Options& db) {
  auto set = [&yaml](const std::string& key, const std::string& value) {
    // Only the first occurrence: the database section comes first in the example.
    yaml = std::regex_replace(yaml, std::regex("\n  " + key + ": [^\n]*"),
                              "\n  " + key + ": \"" + value + "\"",
                              std::regex_constants::format_first_only);
  };
  set("host", db.host);
  set("username", db.username);
  set("name", db.name);
  yaml = std::regex_replace(yaml, std::regex("\n  port: [^\n]*"),
                            "\n  port: " + std::to_string(db.port),
                            std::regex_constants::format_first_only);
  // The example sets no keys of the secret columns: add them after the database name.
  yaml = std::regex_replace(yaml, std::regex("\n  name: [^\n]*"),
                            "$&\n  client_secret_key: \"" + db.client_secret_key.Reveal() +
                                "\"\n  oidc_client_secret_key: \"" +
                                db.oidc_client_secret_key.Reveal() + "\"",
                            std::regex_constants::format_first_only);
  return yaml;
}

}  // namespace tmtest
