// Error records from remote bodies and database columns: no crash on any bytes; a decoded
// record written again decodes to the same record; its stack and text forms can be built.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/text.h"
#include "pkg/korvane/domain_error/domain_error.h"
#include "pkg/model/errorm/interface.h"
#include "pkg/model/errorm/record.h"
#include "pkg/model/errorm/stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto rec = std::make_shared<errorm::Error>();
  if (!rec->UnmarshalJSON(text)) {
    // Written again, the record may grow past the size limit (a message rebuilt from the
    // context); within it, it must decode to itself.
    const std::string written = rec->MarshalJSON();
    errorm::Error again;
    if (written.size() <= json_converter::kMaxBytes &&
        (again.UnmarshalJSON(written) || !(again == *rec))) {
      std::abort();
    }
    (void)rec->ToV1().MarshalJSON();
    const core::Error err = errorm::MakeDomainError(rec, {});
    (void)errorm::ExtractStack(err);
    (void)errorm::FormatWithStacks(err);
  }

  auto older = jsonrec::DecodeText<domain_error::DomainError>(text);
  if (older.ok()) {
    (void)older->Error();
    (void)jsonrec::EncodeText(*older);
  }
  return 0;
}
