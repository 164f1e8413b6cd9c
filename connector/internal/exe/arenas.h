// How many arenas the allocator may make; set once, first thing in the process.
#pragma once

namespace exe {

// glibc's allocator gives a thread an arena of its own whenever the others are in use, up to
// eight per processor, and every arena keeps the memory freed into it: the idle daemon's dozen
// threads would hold one each, and a burst of control-API requests (a worker thread each) would
// leave as many more, which a trim cannot shrink. Limited to the processors the process may run
// on (at least two): more arenas than threads that run at once do not shorten the waits for an
// arena's lock. A limit set in the environment (MALLOC_ARENA_MAX or the glibc tunable) is kept.
// Call before the process starts a thread.
void LimitAllocatorArenas();

}  // namespace exe
