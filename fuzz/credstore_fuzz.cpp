// Credentials of the credential store, from any bytes: no crash, no undefined behaviour, no
// exception; a secret that fails to decode is never quoted in the error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/clients/credstore/credential.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/decode_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json_converter::Parse(text);
  if (!parsed.ok()) return 0;
  credstore::CredData out;
  core::Error err = credstore::DecodeCredData(*parsed, out);
  const auto* failed = core::As<jsonrec::DecodeError>(err);
  if (failed != nullptr && failed->path() == "secret") {
    auto it = parsed->find("secret");
    if (it != parsed->end() && it->is_string() && it->get_ref<const std::string&>().size() >= 8 &&
        err.text().find(it->get_ref<const std::string&>()) != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
