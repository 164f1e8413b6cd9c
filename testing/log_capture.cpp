/*
 * Keeps every record a logger writes in a shared, mutex-guarded store so that tests can read them
 * back. The logger writes into the store as its sink. Each reader first takes a copy through
 * Records under the store's lock, then filters, renders or searches that copy without holding the
 * lock. FieldJSON renders one field by encoding a record that holds only that field and cutting
 * the value out of the JSON line.
 */
#include "testing/log_capture.h"

#include "connector/internal/logx/json_encoder.h"

namespace tmtest {

class LogCapture::Store final : public logcore::Sink {
 public:
  void Write(logcore::Record record) override {
    std::lock_guard lock(mu);
    records.push_back(std::move(record));
  }
  mutable std::mutex mu;
  std::vector<logcore::Record> records;
};

LogCapture::LogCapture(logcore::Level level)
    : store_(std::make_shared<Store>()), logger_(store_, level, true) {}

std::vector<logcore::Record> LogCapture::Records() const {
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& r : Records()) out.push_back(r.message);
  return out;
}

std::optional<logcore::Record> LogCapture::Find(std::string_view message,
                                                std::optional<std::string_view> logger) const {
  for (auto& r : Records()) {
    // The first match in write order wins; with no logger name given, a record from any logger
    // matches.
    if (r.message == message && (!logger || r.logger == *logger)) return r;
  }
  return std::nullopt;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& r : Records()) out += logx::EncodeJSON(r) + "\n";
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(store_->mu);
  store_->records.clear();
}

std::optional<std::string> LogCapture::FieldJSON(const logcore::Record& record,
                                                 std::string_view key) {
  for (const auto& f : record.fields) {
    if (f.key != key) continue;
    logcore::Record one;
    one.fields.push_back(f);
    std::string line = logx::EncodeJSON(one);
    // The field is looked for as a key that follows a comma; a line where it is not found that way
    // gives nullopt.
    std::string prefix = ",\"" + std::string(key) + "\":";
    auto pos = line.find(prefix);
    if (pos == std::string::npos) return std::nullopt;
    auto start = pos + prefix.size();
    // The value ends before the next top-level field (a verbose companion) or the closing "}".
    std::string rest = line.substr(start, line.size() - start - 2);
    std::string companion = ",\"" + std::string(key) + "-verbose\":";
    auto c = rest.find(companion);
    if (c != std::string::npos) rest.resize(c);
    return rest;
  }
  return std::nullopt;
}

}  // namespace tmtest
