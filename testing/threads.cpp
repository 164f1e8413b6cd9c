#include "testing/threads.h"

#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace tmtest {

namespace {

// ThreadSanitizer starts a background thread of its own when the first thread is created.
// Creating and joining one thread before the first count keeps that thread out of the
// difference that tests compare.
void StartRuntimeThreads() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] {}).join(); });
}

}  // namespace

int ThreadCount() {
  StartRuntimeThreads();
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace tmtest
