// The number of threads of this process, as the kernel reports it (/proc/self/status).
#pragma once

namespace tmtest {

int ThreadCount();

}  // namespace tmtest
