// Answers of the panel's identity-provider routes: no crash and no undefined behaviour on any
// bytes read, as the client reads them, as a login answer, the domain list, an identity
// provider or their list, or the panel's error form; and no failure text quotes the body (its
// answers carry tokens).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/kpx/kpx_client/quiet_decode.h"
#include "pkg/kpx/kpx_client/records.h"

namespace {

template <class T>
void Decode(std::string_view text) {
  T record;
  const core::Error err = kpx_client::QuietInto(&record)(text);
  if (err && err.text().find("last read") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Decode<kpx_client::KPXLoginResponse>(text);
  Decode<kpx_client::KPXDomainsListResponse>(text);
  Decode<kpx_client::KPXIDPResponse>(text);
  Decode<kpx_client::KPXIDPListResponse>(text);

  // A refused login is explained by the message of the panel's error form.
  kpx_client::errorMessage msg;
  if (kpx_client::DecodeAnswer(text, &msg).ok())
    (void)("KPX authentication failed: " + msg.error.message);
  return 0;
}
