// The task manager's answers: the long poll's list of tasks, a task read and an activity: no
// crash and no undefined behaviour on any bytes; a record that decodes keeps its id, and one
// that does not is kept with the reason and what could be read of it. A task or an activity
// that decodes is written and read again to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/clients/taskmanager/tmapi/poll_answer.h"
#include "pkg/json_converter/parse.h"
#include "pkg/jsonrec/record.h"

namespace {

template <class T>
void RoundTrip(const nlohmann::json& j) {
  auto first = jsonrec::Decode<T>(j);
  if (!first.ok()) {
    if (first.error().text().empty()) std::abort();
    return;
  }
  const std::string text =
      jsonrec::Encode(*first).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  auto reparsed = json_converter::Parse(text);
  if (!reparsed.ok()) std::abort();
  auto second = jsonrec::Decode<T>(*reparsed);
  if (!second.ok() || !jsonrec::Equal(*first, *second)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto items = tmapi::DecodePollAnswer(text);
  if (items.ok()) {
    for (const auto& item : *items) {
      if (item.decode_error.ok() && !item.id_known) std::abort();
      (void)item.decode_error.text();
      (void)item.data.Error().text();
      (void)tmapi::Marshal(item.data.result);
    }
  } else {
    (void)items.error().text();
  }
  auto parsed = json_converter::Parse(text);
  if (!parsed.ok()) return 0;
  RoundTrip<tmapi::TaskData>(*parsed);
  RoundTrip<tmapi::ActivityData>(*parsed);
  auto task = jsonrec::Decode<tmapi::TaskData>(*parsed);
  if (task.ok()) (void)task->Error().text();
  return 0;
}
