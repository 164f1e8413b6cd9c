// A thread-safe, ordered record of what happened in a test, with waits for entries that other
// threads add.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tmtest {

class Journal {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  size_t Count(std::string_view entry) const;
  // Waits until `entry` has been added `times` times; false after `limit` (a safety net for a
  // broken test, not a timing assumption).
  bool WaitFor(std::string_view entry, size_t times = 1,
               std::chrono::seconds limit = std::chrono::seconds(10)) const;
  // The position of the first occurrence, or -1.
  int IndexOf(std::string_view entry) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

}  // namespace tmtest
