/*
 * Writes plain-text log lines. Copies of an Entry share its sink and an immutable field list, and
 * WithField builds a new list rather than editing the shared one. Log drops records below the
 * threshold and passes the entry's fields, then the record's own, to the sink. The default sink
 * formats one key=value line with a UTC timestamp and writes it to standard error under a mutex.
 * Entries travel in a core::Context, and WithContext adds the request id when the context holds
 * one.
 */
#include "pkg/logging/logging.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "pkg/request_id/request_id.h"
#include "pkg/strx/strx.h"

namespace logging {

namespace {

const core::ContextKey<Entry> kEntryKey{};

// A value is quoted when it is empty or holds a space, a quote, "=" or a control character.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // Quoting is forced by every byte up to the space (control characters and the space itself)
    // and by DEL; bytes from 0x80 up, as in UTF-8 text, are not.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  out += NeedsQuotes(v) ? strx::Quote(v) : std::string(v);
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Standard error: one write per line, so that lines of several threads do not interleave.
void WriteStderr(Level level, std::string_view msg, const std::vector<Field>& fields) {
  std::string line = FormatLine(NowText(), level, msg, fields);
  line += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // nobody reads: the line is dropped
    // A write may take only part of the line, so the loop carries on from the first byte not yet
    // written.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

const std::shared_ptr<const std::vector<Field>>& NoFields() {
  // One shared empty list, so a new entry allocates none; WithField copies it before any change.
  static const auto none = std::make_shared<const std::vector<Field>>();
  return none;
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warning";
    case Level::kError:
      return "error";
  }
  return "unknown";
}

Entry::Entry() : Entry(Sink(WriteStderr), Level::kInfo) {}

Entry::Entry(Sink sink, Level threshold)
    : sink_(std::make_shared<const Sink>(std::move(sink))),
      threshold_(threshold),
      fields_(NoFields()) {}

Entry Entry::WithField(std::string key, std::string value) const {
  Entry e = *this;
  // The list may be shared with other entries, so it is copied and never changed in place. A
  // repeated key keeps its place and takes the new value: with url=a, WithField("url", "b") gives
  // url=b.
  auto fields = std::make_shared<std::vector<Field>>(*fields_);
  for (auto& f : *fields) {
    if (f.key == key) {
      f.value = std::move(value);
      e.fields_ = std::move(fields);
      return e;
    }
  }
  fields->push_back({std::move(key), std::move(value)});
  e.fields_ = std::move(fields);
  return e;
}

void Entry::Log(Level level, std::string_view msg, std::vector<Field> fields) const {
  // Levels compare in enumerator order, with kTrace lowest; an empty std::function sink also drops
  // the record.
  if (level < threshold_ || !sink_ || !*sink_) return;
  std::vector<Field> all = *fields_;
  all.insert(all.end(), std::make_move_iterator(fields.begin()),
             std::make_move_iterator(fields.end()));
  (*sink_)(level, msg, all);
}

core::Context ContextWithEntry(const core::Context& ctx, Entry entry) {
  return core::WithValue(ctx, kEntryKey, std::move(entry));
}

Entry WithContext(const core::Context& ctx) {
  const Entry* kept = ctx.Value(kEntryKey);
  Entry e = kept ? *kept : Entry();
  // The request id is added each time an entry is read from the context, replacing any earlier
  // "requestID" field.
  if (auto id = request_id::FromContext(ctx)) e = e.WithField("requestID", *id);
  return e;
}

core::Context ContextWithValue(const core::Context& ctx, std::string key, std::string value) {
  const Entry* kept = ctx.Value(kEntryKey);
  Entry e = kept ? *kept : Entry();
  return ContextWithEntry(ctx, e.WithField(std::move(key), std::move(value)));
}

std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       const std::vector<Field>& fields) {
  std::string out = "time=";
  AppendValue(out, time);
  out += " level=";
  out += LevelText(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const Field& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    AppendValue(out, f.value);
  }
  return out;
}

}  // namespace logging
