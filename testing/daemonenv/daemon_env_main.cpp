// tm_daemon_env: the daemon's whole surroundings as a process, for measuring the daemon with
// registrations (bench/daemon_idle.sh): the fake cluster, one fake cloud per registration (each
// answering its unit's long polls), and a migrated database on the test server
// (TETHERMILL_TEST_PG) holding the connector's configuration row and the registrations. It
// writes the daemon's configuration to <out.yaml> (whole, through a rename), prints "ready",
// and serves until SIGTERM or SIGINT; while it serves, <out.yaml>.polling holds the number of
// registrations whose task queue is being polled (rewritten when it changes).
//
//   TETHERMILL_TEST_PG=... tm_daemon_env --registrations 50 --out config.yaml
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "testing/daemonenv/daemon_env.h"

namespace {

int Usage() {
  std::cerr << "usage: tm_daemon_env --registrations <n> --out <out.yaml>\n";
  return 2;
}

bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  int registrations = -1;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--registrations" && i + 1 < argc) {
      try {
        registrations = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        return Usage();
      }
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      return Usage();
    }
  }
  if (registrations < 0 || out.empty()) return Usage();

  // Blocked before the servers start their threads, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto env = daemonenv::DaemonEnv::Create({});
  if (!env.ok()) {
    std::cerr << "tm_daemon_env: " << env.error().text() << "\n";
    return 1;
  }
  std::vector<daemonenv::Cloud*> clouds;
  for (int n = 1; n <= registrations; ++n) {
    daemonenv::Cloud& cloud = n == 1 ? (*env)->cloud : (*env)->AddCloud();
    daemonenv::Registration r = daemonenv::Registration::Numbered(n);
    r.datacenter_url = cloud.Url();
    if (core::Error err = (*env)->AddRegistration(r)) {
      std::cerr << "tm_daemon_env: " << err.text() << "\n";
      return 1;
    }
    clouds.push_back(&cloud);
  }
  std::ifstream in((*env)->config_path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WriteWhole(out, text)) {
    std::cerr << "tm_daemon_env: cannot write " << out << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;

  std::atomic<bool> done{false};
  std::thread watch([&] {
    int last = -1;
    while (!done) {
      int polling = 0;
      for (daemonenv::Cloud* c : clouds) polling += c->tasks.OpenPolls() > 0;
      if (polling != last && WriteWhole(out + ".polling", std::to_string(polling) + "\n")) {
        last = polling;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int sig = 0;
  const int code = sigwait(&stop, &sig) == 0 ? 0 : 1;
  done = true;
  watch.join();
  return code;
}
