/*
 * Keeps an ordered, mutex-guarded list of text entries that test threads append to and inspect.
 * Add wakes every waiter, and WaitFor recounts matching entries on each wake until enough are
 * present or the limit passes.
 */
#include "testing/journal.h"

#include <algorithm>

namespace tmtest {

void Journal::Add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  cv_.notify_all();
}

std::vector<std::string> Journal::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

size_t Journal::Count(std::string_view entry) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

bool Journal::WaitFor(std::string_view entry, size_t times, std::chrono::seconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= times;
  });
}

// Returns the position of the first matching entry, or -1 when none, so tests can compare the
// order of two entries.
int Journal::IndexOf(std::string_view entry) const {
  std::lock_guard lock(mu_);
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  return it == entries_.end() ? -1 : static_cast<int>(it - entries_.begin());
}

}  // namespace tmtest
