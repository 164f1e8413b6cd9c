/*
 * Collects the secret values a request sends and masks them out of what a server answers.
 * SentSecrets gathers candidates from the URL's password, the credential headers and the
 * credential fields of a form or JSON body. It adds each value's decoded and JSON-escaped forms
 * and keeps only those long enough to mask, longest first, each once. MaskSecrets hands them to
 * core::MaskHeldSecrets. MaskedBody applies the same masking to a stream and holds back a tail
 * that may start a secret. ReadMaskedExcerpt reads past its limit by the longest value, so that a
 * value straddling the limit can still be matched.
 */
#include "pkg/http/httpc/secrets.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/core/held_secrets.h"
#include "pkg/encryption/base64.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/json_converter/parse.h"
#include "pkg/strx/strx.h"
#include "pkg/urlx/query.h"
#include "pkg/urlx/url.h"

namespace httpc {

namespace {

// The nesting limit handed to the JSON parser together with kMaxSearchedBody.
constexpr size_t kMaxBodyDepth = 64;
constexpr size_t kReadChunk = 16 << 10;

// Keeps empty pieces: "a&&b" gives "a", "", "b", and an empty string gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// A substring test on the lowercased name, so "adminPass" (as "adminpass") and "client_secret"
// both count.
bool IsCredentialField(const std::string& name) {
  const std::string low = strx::ToLower(name);
  for (const char* w : {"pass", "secret", "token", "credential", "device_code", "user_data",
                        "private_key", "assertion"}) {
    if (low.find(w) != std::string::npos) return true;
  }
  return false;
}

void Add(std::vector<std::string>& out, std::string s) {
  // Drops values shorter than kMinMaskedSecret, so every collected value is long enough to mask.
  if (s.size() >= kMinMaskedSecret) out.push_back(std::move(s));
}

// The value as sent, decoded, and as a JSON text would carry it.
void AddForms(std::vector<std::string>& out, const std::string& raw) {
  Add(out, raw);
  // The decoded text and its JSON form are added only when the raw text decodes: "s%2Bc+r" gives
  // "s+c r".
  if (auto plain = urlx::QueryUnescape(raw); plain.ok()) {
    Add(out, *plain);
    std::string quoted =
        nlohmann::json(*plain).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // dump always wraps the string in two quotes, so this keeps the escaped inner text; invalid
    // UTF-8 is replaced instead of throwing.
    Add(out, quoted.substr(1, quoted.size() - 2));
  }
}

// `secret` passes downward: once a key names a credential, every string beneath it, in nested
// objects and arrays, is collected; numbers and booleans never are.
void FromJson(std::vector<std::string>& out, const nlohmann::json& j, bool secret) {
  if (j.is_string()) {
    if (secret) {
      const std::string& s = j.get_ref<const std::string&>();
      Add(out, s);
      std::string quoted = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      Add(out, quoted.substr(1, quoted.size() - 2));
    }
  } else if (j.is_object()) {
    // Under "application_credential" even "id" is collected, though a value like "ac" is then
    // dropped as too short.
    for (const auto& [k, v] : j.items()) FromJson(out, v, secret || IsCredentialField(k));
  } else if (j.is_array()) {
    for (const auto& v : j) FromJson(out, v, secret);
  }
}

void FromForm(std::vector<std::string>& out, const std::string& body) {
  for (const std::string& pair : Split(body, '&')) {
    const size_t eq = pair.find('=');
    // A pair without '=' has no value. The key is decoded before the name test, while the value
    // goes raw to AddForms.
    if (eq == std::string::npos) continue;
    auto key = urlx::QueryUnescape(pair.substr(0, eq));
    if (key.ok() && IsCredentialField(*key)) AddForms(out, pair.substr(eq + 1));
  }
}

void FromBody(std::vector<std::string>& out, const Request& req) {
  // Only a body that can be produced again, with a declared length from 1 to kMaxSearchedBody, is
  // searched; the request's own body is never read here.
  if (!req.body || !req.get_body || req.content_length <= 0 ||
      req.content_length > static_cast<int64_t>(kMaxSearchedBody)) {
    return;
  }
  auto copy = req.get_body();
  if (!copy.ok()) return;  // nothing to search: the request itself fails the same way
  auto text = ReadAllLimited(**copy, kMaxSearchedBody);
  ignoring::Drop((*copy)->Close(), "an in-memory copy holds nothing to release");
  if (!text.ok()) return;
  const std::string type = strx::ToLower(req.header.Get("Content-Type"));
  // JSON when the Content-Type mentions json or the text starts with '{'; a failed parse ends the
  // search without trying the form rules.
  if (type.find("json") != std::string::npos || (!text->empty() && (*text)[0] == '{')) {
    auto j = json_converter::Parse(*text, {kMaxSearchedBody, kMaxBodyDepth});
    if (j.ok()) FromJson(out, *j, false);
    return;
  }
  FromForm(out, *text);
}

// The user and password of basic credentials, as a server that decodes them may quote them.
void FromBasic(std::vector<std::string>& out, const std::string& scheme,
               const std::string& credentials) {
  if (!strx::EqualFold(scheme, "Basic")) return;
  auto plain = encryption::DecodeBase64(credentials);
  if (!plain.ok()) return;
  Add(out, *plain);
  if (const size_t colon = plain->find(':'); colon != std::string::npos) {
    AddForms(out, plain->substr(colon + 1));
  }
  // The decoded credentials are wiped once their forms have been copied into `out`.
  core::Secret::WipeString(*plain);
}

void FromHeaders(std::vector<std::string>& out, const Request& req) {
  for (const char* h : {"Authorization", "Proxy-Authorization"}) {
    for (const std::string& v : req.header.Values(h)) {
      // Each value counts whole and, after its first space, as its trimmed credentials: "Bearer
      // tok1" gives both "Bearer tok1" and "tok1".
      Add(out, v);
      if (auto sp = v.find(' '); sp != std::string::npos) {
        const std::string credentials = strx::Trim(v.substr(sp + 1));
        Add(out, credentials);
        FromBasic(out, v.substr(0, sp), credentials);
      }
    }
  }
  for (const char* h : {"X-Auth-Token", "X-Subject-Token"}) {
    for (const std::string& v : req.header.Values(h)) Add(out, v);
  }
  for (const std::string& v : req.header.Values("Cookie")) {
    for (const std::string& c : Split(v, ';')) {
      const size_t eq = c.find('=');
      // Only each cookie's value is taken: "a=c1" yields "c1", which Add then drops as too short.
      if (eq != std::string::npos) Add(out, strx::Trim(c.substr(eq + 1)));
    }
  }
}

void FromURL(std::vector<std::string>& out, const Request& req) {
  auto u = urlx::Parse(req.url);
  if (!u.ok()) return;
  const size_t colon = u->userinfo.find(':');
  // Only the part after the first ':' of the user information counts: "u:p%40ss" gives "p%40ss"
  // and "p@ss".
  if (colon != std::string::npos) AddForms(out, u->userinfo.substr(colon + 1));
}

// Longest first, so that a secret that contains another is masked whole; each once.
void LongestFirst(std::vector<std::string>& secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    // Ties are ordered by text, so equal strings end up next to each other for unique.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
}

class MaskedBody final : public Body {
 public:
  MaskedBody(BodyPtr inner, std::vector<std::string> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {
    // The longest secret's length minus one: a tail this short cannot hold a whole secret, though
    // it may hold the start of one.
    for (const auto& s : secrets_) own_keep_ = std::max(own_keep_, s.size() - 1);
  }

  core::Result<size_t> Read(char* buf, size_t n) override {
    while (ready_off_ == ready_.size()) {
      if (eof_ && pending_.empty()) return size_t{0};
      if (!eof_) {
        char chunk[kReadChunk];
        auto r = inner_->Read(chunk, sizeof chunk);
        if (!r.ok()) return r.error();
        if (*r == 0) {
          eof_ = true;
        } else {
          pending_.append(chunk, *r);
        }
      }
      // A value the process came to hold while the body is read is masked from then on.
      const size_t keep = std::max(own_keep_, core::LongestHeldForm());
      // Before the end, input is read until pending_ is longer than the held-back tail, so that
      // each pass emits at least one byte.
      if (!eof_ && pending_.size() <= keep) continue;
      pending_ = MaskSecrets(std::move(pending_), secrets_);
      // The tail may hold the start of a secret whose end is still to come.
      const size_t emit =
          eof_ ? pending_.size() : pending_.size() - std::min(keep, pending_.size());
      ready_ = pending_.substr(0, emit);
      ready_off_ = 0;
      pending_.erase(0, emit);
    }
    const size_t k = std::min(n, ready_.size() - ready_off_);
    std::copy_n(ready_.data() + ready_off_, k, buf);
    ready_off_ += k;
    return k;
  }

  core::Error Close() override { return inner_->Close(); }

 private:
  BodyPtr inner_;
  std::vector<std::string> secrets_;
  size_t own_keep_ = 0;  // the bytes that may start one of secrets_
  bool eof_ = false;
  // pending_ holds input not yet emitted; ready_ holds masked bytes, handed out from ready_off_.
  std::string pending_;
  std::string ready_;
  size_t ready_off_ = 0;
};

}  // namespace

std::vector<std::string> SentSecrets(const Request& req) {
  std::vector<std::string> out;
  FromURL(out, req);
  FromHeaders(out, req);
  FromBody(out, req);
  // The sources may be visited in any order; this sort fixes the order and removes duplicates.
  LongestFirst(out);
  return out;
}

namespace {

// `secrets` without those too short to mask.
std::vector<std::string> MaskedOnes(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const std::string& s : secrets) {
    if (s.size() >= kMinMaskedSecret) out.push_back(s);
  }
  return out;
}

}  // namespace

std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  static_assert(core::kMaskedSecret == kSecretMask);
  // When every secret is long enough, the list is passed on as it is, without a filtered copy.
  if (std::all_of(secrets.begin(), secrets.end(),
                  [](const std::string& s) { return s.size() >= kMinMaskedSecret; })) {
    return core::MaskHeldSecrets(std::move(text), secrets);
  }
  return core::MaskHeldSecrets(std::move(text), MaskedOnes(secrets));
}

std::string ReadMaskedExcerpt(Body& body, size_t limit, const std::vector<std::string>& secrets) {
  const std::vector<std::string> masked = MaskedOnes(secrets);
  // The extra read covers the longest masked value, whether the request's own or one the process
  // holds.
  size_t longest = core::LongestHeldForm();
  for (const std::string& s : masked) longest = std::max(longest, s.size());
  // Cut at the bound of the text as read, not of the masked text: an echo that begins past the
  // bound was read only in part and never matched, and must not slide inside the cut.
  return core::MaskedPrefix(ReadAtMost(body, limit + std::min(longest, SIZE_MAX - limit)), limit,
                            masked);
}

BodyPtr MaskingBody(BodyPtr inner, std::vector<std::string> secrets) {
  return std::make_shared<MaskedBody>(std::move(inner), std::move(secrets));
}

}  // namespace httpc
