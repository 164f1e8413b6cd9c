/*
 * Keeps a name-to-value map of cookies behind one mutex. Take folds an answer's Set-Cookie fields
 * into the map. Set, Get and All write, read or copy it. HeaderValue joins the entries into one
 * Cookie value and passes each value through SanitizeCookieValue. Each method holds the lock only
 * for its own step, so a Take and a HeaderValue running side by side never see half an update.
 */
#include "pkg/kpx/kpx_client/cookie_store.h"

#include <charconv>

#include "pkg/strx/strx.h"

namespace kpx_client {

void CookieStore::Take(const httpc::Header& answer) {
  for (const std::string& line : answer.Values("Set-Cookie")) {
    std::string_view rest = line;
    size_t semi = rest.find(';');
    // The cookie is the text before the first ';'. For example, `a="x y"; Path=/; Max-Age=0` gives
    // name "a" and value `x y` once the quotes are stripped, and then Max-Age marks it expired.
    std::string_view pair = rest.substr(0, semi);
    size_t eq = pair.find('=');
    // A field whose first part has no '=' is skipped whole.
    if (eq == std::string_view::npos) continue;
    std::string name = strx::Trim(pair.substr(0, eq));
    std::string value = strx::Trim(pair.substr(eq + 1));
    if (name.empty()) continue;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool expired = false;
    while (semi != std::string_view::npos) {
      // Each pass steps past the semicolon found last, so a `continue` below still moves on to the
      // next attribute.
      rest = rest.substr(semi + 1);
      semi = rest.find(';');
      std::string attr = strx::Trim(rest.substr(0, semi));
      size_t aeq = attr.find('=');
      if (aeq == std::string::npos) continue;
      if (!strx::EqualFold(strx::Trim(std::string_view(attr).substr(0, aeq)), "Max-Age")) continue;
      std::string v = strx::Trim(std::string_view(attr).substr(aeq + 1));
      long long age = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), age);
      // Only a whole integer of zero or below expires the cookie; "Max-Age=abc" or "0s" leaves it
      // stored, and a later positive Max-Age does not undo an earlier expiry.
      if (ec == std::errc() && p == v.data() + v.size() && age <= 0) expired = true;
    }
    // Parsing runs unlocked; the lock covers only the change to the map.
    std::lock_guard l(mu_);
    if (expired) {
      cookies_.erase(name);
    } else {
      cookies_[name] = value;
    }
  }
}

void CookieStore::Set(const std::string& name, const std::string& value) {
  std::lock_guard l(mu_);
  cookies_[name] = value;
}

std::map<std::string, std::string> CookieStore::All() const {
  std::lock_guard l(mu_);
  return cookies_;
}

std::string CookieStore::Get(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = cookies_.find(name);
  return it == cookies_.end() ? std::string() : it->second;
}

std::string CookieStore::HeaderValue() const {
  std::lock_guard l(mu_);
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    // Values are stored as received and cleaned only here, when they are sent.
    out += name + "=" + SanitizeCookieValue(value);
  }
  return out;
}

std::string SanitizeCookieValue(const std::string& value) {
  std::string out;
  bool quote = false;
  for (unsigned char c : value) {
    // For example, `a b;c` keeps "a", the space and "b", drops ';', keeps "c", and the space sets
    // `quote`, giving `"a bc"`.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') continue;
    if (c == ' ' || c == ',') quote = true;
    out.push_back(static_cast<char>(c));
  }
  return quote ? "\"" + out + "\"" : out;
}

}  // namespace kpx_client
