/*
 * Builds the standard process metric families for the current process, reading /proc/self/stat,
 * /proc/self/fd, /proc/stat and the resource limits anew on every Collect call. Each source is
 * read on its own, and a family is emitted only when its source could be read, so a failed read
 * drops just those families. Describe lists all seven names whatever Collect manages to read.
 */
#include "connector/internal/unit/metricsunit/process_collector.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace metricsunit {

namespace {

// Wraps one unlabelled value in a family, putting it in the counter or the gauge slot according to
// the type.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type,
                             double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(m);
  return f;
}

int OpenFDs() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  // Entries starting with a dot are skipped so that "." and ".." are not counted.
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // For example, with 0, 1 and 2 open, the listing also shows the descriptor opendir holds, so 4
  // entries give 3.
  return n - 1;  // the descriptor of the directory listing itself
}

// Fields of /proc/self/stat after the command name: utime (14), stime (15), starttime (22),
// vsize (23), rss (24), counted from 1 for the whole line.
struct Stat {
  double utime = 0, stime = 0, starttime = 0, vsize = 0, rss = 0;
  bool ok = false;
};

Stat ReadStat() {
  Stat s;
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return s;
  // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' marks
  // its end; +2 skips it and the space after it.
  auto close = line.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;
  std::string tok;
  while (rest >> tok) f.push_back(tok);
  // f[0] is field 3 (state).
  auto at = [&](int field) { return std::stod(f.at(static_cast<size_t>(field - 3))); };
  try {
    s.utime = at(14);
    s.stime = at(15);
    s.starttime = at(22);
    s.vsize = at(23);
    s.rss = at(24);
    s.ok = true;
  } catch (...) {
    s.ok = false;
  }
  return s;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    // Skips the rest of a non-matching line so the next read starts on a key; without a btime line
    // the result is 0.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // utime, stime and starttime are in clock ticks and rss in pages; these two values convert them,
  // e.g. 250 + 150 ticks at 100 per second give 4 CPU seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  Stat st = ReadStat();
  if (st.ok) {
    out.push_back(One("process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds.", MetricType::Counter,
                      (st.utime + st.stime) / ticks));
  }
  int fds = OpenFDs();
  if (fds >= 0) {
    out.push_back(
        One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds));
  }
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::Gauge, static_cast<double>(nofile.rlim_cur)));
  }
  if (st.ok) {
    out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                      MetricType::Gauge, st.vsize));
  }
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0) {
    // An unlimited address space is reported as -1.
    double max = as.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(as.rlim_cur);
    out.push_back(One("process_virtual_memory_max_bytes",
                      "Maximum amount of virtual memory available in bytes.", MetricType::Gauge,
                      max));
  }
  if (st.ok) {
    // rss counts pages: for example, 3000 pages of 4096 bytes give 12288000 bytes.
    out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.",
                      MetricType::Gauge, st.rss * page));
    // starttime is ticks since boot, so adding the boot time gives seconds since the epoch; if
    // btime was not found, this is only seconds since boot.
    out.push_back(One("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                      BootTime() + st.starttime / ticks));
  }
  return out;
}

std::vector<scribe::Desc> ProcessCollector::Describe() const {
  std::vector<scribe::Desc> out;
  for (const char* n : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                        "process_resident_memory_bytes", "process_start_time_seconds"}) {
    out.push_back({n, {}});
  }
  return out;
}

}  // namespace metricsunit
