#include "pkg/logcore/logger.h"

#include <chrono>
#include <memory>
#include <string>

#include "pkg/core/detailed_error.h"

namespace logcore {

Logger::Logger(std::shared_ptr<Sink> sink, Level level, bool with_caller)
    : sink_(std::move(sink)), level_(level), with_caller_(with_caller) {}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  child.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return child;
}

namespace {

// Adds `f` to `fields`, in place of a field with its key when there is one.
void Put(std::vector<Field>& fields, size_t searched, Field f) {
  for (size_t i = 0; i < searched; ++i) {
    if (fields[i].key == f.key) {
      fields[i].value = std::move(f.value);
      return;
    }
  }
  fields.push_back(std::move(f));
}

// Cuts what is too long to log. Nothing is masked here: the daemon's own texts hold no secret
// (a core::Secret prints redacted), and text from outside was masked where it entered, before
// any cut (core::MaskHeldSecrets).
void CapValue(FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    if (s->size() > kMaxValueBytes) *s = Capped(std::move(*s));
  } else if (auto* list = std::get_if<StringList>(&v)) {
    for (std::string& item : *list) {
      if (item.size() > kMaxValueBytes) item = Capped(std::move(item));
    }
  } else if (auto* obj = std::get_if<Object>(&v)) {
    for (Field& f : *obj) CapValue(f.value);
  } else if (auto* err = std::get_if<core::Error>(&v); err != nullptr && *err) {
    // An error text too long to log is logged as its cut text, without its detailed form.
    if (std::string text = err->text(); text.size() > kMaxValueBytes) v = Capped(std::move(text));
  }
}

}  // namespace

std::string Capped(std::string text) {
  if (text.size() <= kMaxValueBytes) return text;
  size_t cut = kMaxValueBytes;
  // Never in the middle of a character: back to the start of the one that straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const size_t dropped = text.size() - cut;
  text.resize(cut);
  text += "... (" + std::to_string(dropped) + " more bytes)";
  return text;
}

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  if (fields.empty()) return child;
  auto merged = std::make_shared<std::vector<Field>>();
  if (context_) *merged = *context_;
  for (auto& f : fields) {
    CapValue(f.value);
    Put(*merged, merged->size(), std::move(f));
  }
  child.context_ = std::move(merged);
  return child;
}

bool Logger::Enabled(Level level) const {
  return sink_ != nullptr && static_cast<int>(level) >= static_cast<int>(level_);
}

void Logger::Sync() const {
  if (sink_) sink_->Flush();
}

void Logger::Log(Level level, std::string_view msg, std::vector<Field> fields,
                 std::source_location loc) const {
  if (!Enabled(level)) return;
  Record rec;
  rec.time = std::chrono::system_clock::now();
  rec.level = level;
  rec.logger = name_;
  rec.message = Capped(std::string(msg));
  if (with_caller_) rec.caller = ShortCaller(loc);
  for (Field& f : fields) CapValue(f.value);
  if (context_) {
    rec.fields.reserve(context_->size() + fields.size());
    rec.fields = *context_;
    const size_t inherited = rec.fields.size();
    for (auto& f : fields) Put(rec.fields, inherited, std::move(f));
  } else {
    rec.fields = std::move(fields);
  }
  sink_->Write(std::move(rec));
}

std::string ShortCaller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto last = file.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    auto prev = file.rfind('/', last - 1);
    file = prev == std::string_view::npos ? file : file.substr(prev + 1);
  }
  return std::string(file) + ":" + std::to_string(loc.line());
}

namespace {

// The first node with a detailed form. A node whose detailed text is empty has nothing to add
// to its text (a status error whose client keeps the body out of the log): the search goes on
// down its causes.
const core::DetailedError* FindDetailed(const core::Error& err) {
  if (!err) return nullptr;
  if (auto* d = dynamic_cast<const core::DetailedError*>(err.node());
      d != nullptr && !d->DetailedText().empty()) {
    return d;
  }
  if (auto* d = FindDetailed(err.Unwrap())) return d;
  for (const auto& j : err.Joined()) {
    if (auto* d = FindDetailed(j)) return d;
  }
  return nullptr;
}

}  // namespace

std::string VerboseText(const core::Error& err) {
  const core::DetailedError* d = FindDetailed(err);
  if (d == nullptr) return {};
  std::string text = d->DetailedText();
  return text == err.text() ? std::string() : Capped(std::move(text));
}

}  // namespace logcore
