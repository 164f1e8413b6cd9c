/*
 * Caps glibc's malloc arenas at the processors this process may run on, at least two, unless the
 * environment already sets a limit.
 */
#include "connector/internal/exe/arenas.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace exe {

void LimitAllocatorArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) return;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // If sched_getaffinity fails, n is 0 and the cap falls back to 2.
  const int n = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  ::mallopt(M_ARENA_MAX, std::max(2, n));
}

}  // namespace exe
