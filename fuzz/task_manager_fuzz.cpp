// The task manager's answers: the long poll's list of tasks, a task read and an activity: no
// crash and no undefined behaviour on any bytes; a record that decodes keeps its id, and one
// that does not is kept with the reason and what could be read of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/clients/taskmanager/tmapi/poll_answer.h"
#include "pkg/json_converter/parse.h"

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
  try {
    auto task = parsed->get<tmapi::TaskData>();
    (void)task.Error().text();
  } catch (const std::exception&) {
  }
  try {
    auto activity = parsed->get<tmapi::ActivityData>();
    (void)tmapi::Marshal(activity.result);
  } catch (const std::exception&) {
  }
  return 0;
}
