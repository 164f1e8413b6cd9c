/*
 * Builds the fake cluster's three loopback servers and the service fakes bound to them, and writes
 * the cluster's addresses and user into YAML text. Cluster owns every server and fake through
 * unique pointers, and the fakes hold references to their servers. The constructor therefore
 * creates the servers first, and the destructor and StopPanel tear servers down before fakes.
 * WithCluster edits the text line by line without parsing YAML. It only recognises a section whose
 * header starts a line and whose keys sit under two-space indentation.
 */
#include "testing/clusterfake/cluster.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace clusterfake {

namespace {

constexpr const char* kSection = "zarn_velt_cluster:";

// A YAML scalar that holds `value` exactly: a double-quoted string with JSON's escapes, which
// YAML reads the same.
std::string Quoted(const std::string& value) { return nlohmann::json(value).dump(); }

}  // namespace

std::string WithCluster(std::string yaml, const ClusterConfig& cfg) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"address", cfg.address},
      {"username", cfg.username},
      {"password", cfg.password},
      {"domain_id", cfg.domain_id},
      {"domain_name", cfg.domain_name},
      {"prometheus_address", cfg.prometheus_address},
      {"webcp_address", cfg.webcp_address}};
  std::vector<std::string> lines;
  {
    std::istringstream in(yaml);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // The section starts at the first line that begins with the header. When no line does, the
  // header is appended and begin ends up as its index.
  size_t begin = 0;
  while (begin < lines.size() && lines[begin].rfind(kSection, 0) != 0) ++begin;
  if (begin == lines.size()) lines.push_back(kSection);
  // The section's lines: indented ones, blank ones and comments, up to the next top-level key.
  size_t end = begin + 1;
  // A top-level comment line counts as part of the section, so end stops only at an unindented
  // line that is neither blank nor a comment, or at the end of the text.
  while (end < lines.size() &&
         (lines[end].empty() || lines[end][0] == ' ' || lines[end][0] == '#')) {
    ++end;
  }
  std::vector<bool> done(values.size(), false);
  for (size_t i = begin + 1; i < end; ++i) {
    for (size_t k = 0; k < values.size(); ++k) {
      if (lines[i].rfind("  " + values[k].first + ":", 0) == 0) {
        // The whole line is rewritten, so a key that appears twice is set at each occurrence, and
        // any text after the old value on that line is dropped.
        lines[i] = "  " + values[k].first + ": " + Quoted(values[k].second);
        done[k] = true;
      }
    }
  }
  // Keys the section lacks go after its last indented line.
  size_t at = end;
  while (at > begin + 1 && (lines[at - 1].empty() || lines[at - 1][0] == '#')) --at;
  std::vector<std::string> added;
  for (size_t k = 0; k < values.size(); ++k) {
    if (!done[k]) added.push_back("  " + values[k].first + ": " + Quoted(values[k].second));
  }
  // Trailing blank and comment lines stay after the new keys. For the lines "zarn_velt_cluster:",
  // "  username: x", "# a comment", "", "log:", end is 4 and at backs up to 2, so the missing keys
  // go right after the username line, in the order of values.
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  std::string out;
  // Every line gets a newline, so the output always ends with one even when the input did not.
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Members are initialised in declaration order, which puts the servers before the fakes bound to
// them. panel_url_ is read once here, so Config still reports the panel's address after StopPanel.
Cluster::Cluster(clocking::Clock* clock)
    : keystone_server_(std::make_unique<httpfake::Server>()),
      panel_server_(std::make_unique<httpfake::Server>()),
      prometheus_server_(std::make_unique<httpfake::Server>()),
      keystone_(std::make_unique<Keystone>(*keystone_server_, clock)),
      identity_(std::make_unique<KeystoneResources>(*keystone_)),
      nova_(std::make_unique<Nova>(*keystone_, clock)),
      neutron_(std::make_unique<Neutron>(*keystone_)),
      cinder_(std::make_unique<Cinder>(*keystone_)),
      glance_(std::make_unique<Glance>(*keystone_)),
      panel_(std::make_unique<Panel>(*panel_server_)),
      prometheus_(std::make_unique<Prometheus>(*prometheus_server_)),
      panel_url_(panel_->Url()) {
  // Registers compute in Keystone's catalog at Nova's path; Nova is then given Cinder for block
  // storage.
  keystone_->AddService("compute", "nova", Nova::kPath);
  nova_->AttachBlockStorage(cinder_.get());
  const Keystone::User user;
  // The panel learns the same default user that Keystone knows, so one set of credentials works
  // for both.
  panel_->SetUser({user.name, user.password});
  // Step faults are attached to the Keystone and panel servers only; Prometheus is left out.
  faults_.Attach(*keystone_server_);
  faults_.Attach(*panel_server_);
}

// Without these resets, members would be destroyed in reverse declaration order, which removes the
// fakes before the servers that route requests to them.
Cluster::~Cluster() {
  // The servers stop first, so that no request reaches a fake that is going away.
  keystone_server_.reset();
  panel_server_.reset();
  prometheus_server_.reset();
}

ClusterConfig Cluster::Config() const {
  const Keystone::User user;
  return {.address = keystone_->AuthURL(),
          .username = user.name,
          .password = user.password,
          .domain_id = user.domain_id,
          .domain_name = user.domain_name,
          .prometheus_address = prometheus_->Url(),
          .webcp_address = panel_url_};
}

std::string Cluster::Configure(std::string yaml) const {
  return WithCluster(std::move(yaml), Config());
}

std::vector<std::string> Cluster::LoginScopes() const {
  std::vector<std::string> out;
  for (const std::string& body : keystone_->TokenRequestBodies()) {
    // Parsing without exceptions yields a discarded value for a malformed body; that value fails
    // is_object and is recorded as empty text.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    const bool scoped =
        j.is_object() && j.contains("auth") && j["auth"].is_object() && j["auth"].contains("scope");
    out.push_back(scoped ? j["auth"]["scope"].dump() : std::string());
  }
  return out;
}

// The server goes before the fake, for the same reason as in the destructor. panel_ becomes null,
// which PanelRunning and InFlight rely on.
void Cluster::StopPanel() {
  panel_server_.reset();
  panel_.reset();
}

size_t Cluster::InFlight() const {
  size_t n = keystone_server_->InFlight() + prometheus_server_->InFlight();
  if (panel_server_) n += panel_server_->InFlight();
  return n;
}

}  // namespace clusterfake
