// A credential of the cloud's credential store: a secret kept on behalf of a tenant.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/secret.h"

namespace credstore {

using TimePoint = std::chrono::system_clock::time_point;

struct CredScope {
  std::string type;
  std::string value;
  std::string subtype;
};

// The JSON body of a credential. "secret" travels as standard Base64 text and is held decoded,
// as a core::Secret. Missing keys and null values keep the zero values; unknown keys are
// ignored; a value of the wrong type fails the decoding.
struct CredData {
  std::string id;
  std::string description;
  CredScope scope;
  std::string tenant;
  std::string identity;
  int64_t ttl = 0;
  TimePoint created_at;
  TimePoint updated_at;
  core::Secret secret;
};

// Reads a credential's JSON into `out`; the error names the key ("scope.type: expected a
// string, got number") and never quotes the secret.
core::Error DecodeCredData(const nlohmann::json& j, CredData& out);

// A credential read from the store: the id it was asked by and its record.
class Credential {
 public:
  Credential(std::string id, CredData data) : id_(std::move(id)), data_(std::move(data)) {}
  const std::string& ID() const { return id_; }
  const CredData& Data() const { return data_; }

 private:
  std::string id_;
  CredData data_;
};

}  // namespace credstore
