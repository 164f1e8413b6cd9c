/*
 * Builds the consent page URL: "/u" is joined to the datacenter path, the three values are
 * form-encoded into a query, and "/zarn-velt/consent-page?" plus that query becomes the fragment.
 * Each byte the fragment may not carry as it is, including "%", is percent-encoded.
 */
#include "connector/internal/unit/ctrlapiunit/controller/consent_url.h"

#include <string_view>

#include "pkg/urlx/path.h"
#include "pkg/urlx/query.h"

namespace controller {
namespace {

// Bytes a URL fragment carries as they are: unreserved characters, the sub-delimiters and
// ":", "@", "/", "?"; every other byte is percent-encoded.
bool ConsentFragmentKeeps(unsigned char c) {
  // ASCII letters and digits only; bytes from 0x80 up, such as UTF-8 continuation bytes, are
  // encoded.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is not in the kept set, so a form escape such as "%26" becomes "%2526".
  return std::string_view("-_.~$&+,/:;=?@!()*").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string EscapeConsentFragment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ConsentFragmentKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first: "%" (0x25) becomes "%25".
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::string formatConsentURL(urlx::URL datacenter, const std::string& user_code,
                             const std::string& cluster_name) {
  datacenter.path = urlx::JoinPath({datacenter.path, "/u"});
  urlx::Values query;
  query.Set("fullscreen", "1");
  query.Set("user-code", user_code);
  query.Set("cluster-name", cluster_name);
  datacenter.fragment = EscapeConsentFragment("/zarn-velt/consent-page?" + query.Encode());
  return datacenter.String();
}

}  // namespace controller
