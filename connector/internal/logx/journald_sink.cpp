#include "connector/internal/logx/journald_sink.h"

#include <dlfcn.h>
#include <sys/uio.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "connector/internal/logx/json_encoder.h"
#include "pkg/ignoring/ignoring.h"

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

// The journal library's entry point, once loaded; the library stays loaded for the process's
// life. Guarded by the mutex: loading is rare and never on a hot path.
struct Loaded {
  std::mutex mu;
  void* send = nullptr;
};

Loaded& Library() {
  static Loaded loaded;
  return loaded;
}

constexpr const char* kJournalLibrary = "libsystemd.so.0";

// Opens `soname` and finds the entry point; `*handle` is left null when that fails.
core::Error OpenLibrary(const char* soname, void** handle_out, void** send) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return core::New(std::string("failed to load the journal library: ") + (why ? why : soname));
  }
  *send = ::dlsym(handle, "sd_journal_sendv");
  if (*send == nullptr) {
    ::dlclose(handle);
    return core::New(std::string("failed to load the journal library: ") + soname +
                     " has no sd_journal_sendv");
  }
  *handle_out = handle;
  return {};
}

}  // namespace

core::Error JournaldSink::Load() {
  Loaded& lib = Library();
  std::lock_guard lock(lib.mu);
  if (lib.send != nullptr) return {};
  void* handle = nullptr;  // kept open for the process's life
  return OpenLibrary(kJournalLibrary, &handle, &lib.send);
}

core::Error JournaldSink::LoadFrom(const char* soname) {
  void* handle = nullptr;
  void* send = nullptr;
  core::Error err = OpenLibrary(soname, &handle, &send);
  if (handle != nullptr) ::dlclose(handle);  // the sinks' own open (Load) stays
  return err;
}

JournaldSink::JournaldSink() {
  if (Load()) return;
  Loaded& lib = Library();
  std::lock_guard lock(lib.mu);
  send_ = reinterpret_cast<SendFunc>(lib.send);
}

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
  if (send_ != nullptr) {
    ignoring::Drop(send_(iov.data(), static_cast<int>(iov.size())),
                   "a refused entry is dropped: logging never fails the code that logs");
  }
}

}  // namespace logx
