#include "connector/internal/logx/journald_sink.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cctype>
#include <vector>

#include "connector/internal/logx/json_encoder.h"

namespace logx {

namespace {

std::string ValueText(const logcore::Field& f) {
  if (const auto* s = std::get_if<std::string>(&f.value)) return *s;
  if (const auto* e = std::get_if<core::Error>(&f.value)) return *e ? e->text() : "<nil>";
  if (const auto* d = std::get_if<std::chrono::nanoseconds>(&f.value)) return FormatSeconds(*d);
  // Everything else as its JSON form: numbers, booleans, objects, lists.
  logcore::Record r;
  r.fields.push_back(logcore::Field{"v", f.value});
  std::string line = EncodeJSON(r);
  auto pos = line.find(",\"v\":");
  if (pos == std::string::npos) return {};
  return line.substr(pos + 5, line.size() - (pos + 5) - 2);  // drop "}\n"
}

}  // namespace

std::string JournaldSink::FieldName(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 2);
  for (char c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
  }
  // Journal field names must start with a letter (a leading "_" marks trusted fields).
  if (out.empty() || !std::isalpha(static_cast<unsigned char>(out[0]))) out = "F_" + out;
  if (out.size() > 64) out.resize(64);
  return out;
}

int JournaldSink::Priority(logcore::Level level) {
  switch (level) {
    case logcore::Level::kError:
      return 3;
    case logcore::Level::kWarn:
      return 4;
    case logcore::Level::kInfo:
      return 6;
    case logcore::Level::kDebug:
      return 7;
  }
  return 6;
}

void JournaldSink::Write(logcore::Record r) {
  std::vector<std::string> items;
  items.reserve(r.fields.size() + 6);
  items.push_back("MESSAGE=" + r.message);
  items.push_back("PRIORITY=" + std::to_string(Priority(r.level)));
  if (!r.logger.empty()) items.push_back("LOGGER=" + r.logger);
  if (!r.caller.empty()) {
    auto colon = r.caller.rfind(':');
    items.push_back("CODE_FILE=" + r.caller.substr(0, colon));
    if (colon != std::string::npos) items.push_back("CODE_LINE=" + r.caller.substr(colon + 1));
  }
  for (const logcore::Field& f : r.fields) {
    std::string name = FieldName(f.key);
    items.push_back(name + "=" + ValueText(f));
    if (const auto* e = std::get_if<core::Error>(&f.value)) {
      std::string verbose = logcore::VerboseText(*e);
      if (!verbose.empty()) items.push_back(FieldName(f.key + "-verbose") + "=" + verbose);
    }
  }
  std::vector<struct iovec> iov(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    iov[i].iov_base = items[i].data();
    iov[i].iov_len = items[i].size();
  }
  // A refused entry is dropped: logging never fails the code that logs.
  (void)::sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

}  // namespace logx
