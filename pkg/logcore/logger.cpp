#include "pkg/logcore/logger.h"

#include <chrono>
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

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  if (fields.empty()) return child;
  auto merged = std::make_shared<std::vector<Field>>();
  if (context_) *merged = *context_;
  for (auto& f : fields) merged->push_back(std::move(f));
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
  rec.message = std::string(msg);
  if (with_caller_) rec.caller = ShortCaller(loc);
  if (context_) {
    rec.fields.reserve(context_->size() + fields.size());
    rec.fields = *context_;
    for (auto& f : fields) rec.fields.push_back(std::move(f));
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
  return text == err.text() ? std::string() : text;
}

}  // namespace logcore
