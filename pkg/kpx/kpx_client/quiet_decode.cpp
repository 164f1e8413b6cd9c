/*
 * Cuts the parser's body excerpt from an error's text, so a decoding error keeps its message but
 * not the answer's content.
 */
#include "pkg/kpx/kpx_client/quiet_decode.h"

#include <string>

namespace kpx_client {

core::Error WithoutExcerpt(const core::Error& err) {
  if (!err) return {};
  std::string text = err.text();
  const size_t cut = text.find("; last read");
  if (cut == std::string::npos) return err;
  text.resize(cut);
  return core::New(std::move(text));
}

}  // namespace kpx_client
