// tm_fake_cluster: the fake cluster as a process, a local stand-in for a real cluster when the
// daemon is run or measured on a machine without one. It prints the cluster's configuration
// as key=value lines and serves until SIGTERM or SIGINT.
//
//   tm_fake_cluster [--config <in.yaml> --out <out.yaml>]
//
// With --config, the configuration <in.yaml> with its cluster section pointed at the fake is
// written to <out.yaml> (whole, through a temporary file and a rename) before the lines are
// printed, so that a script may wait for the file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/clusterfake/cluster.h"

namespace {

int Usage() {
  std::cerr << "usage: tm_fake_cluster [--config <in.yaml> --out <out.yaml>]\n";
  return 2;
}

bool WriteConfig(const clusterfake::Cluster& cluster, const std::string& in,
                 const std::string& out) {
  std::ifstream src(in);
  if (!src) {
    std::cerr << "tm_fake_cluster: cannot read " << in << "\n";
    return false;
  }
  std::stringstream text;
  text << src.rdbuf();
  const std::string tmp = out + ".tmp";
  {
    std::ofstream dst(tmp, std::ios::trunc);
    dst << cluster.Configure(text.str());
    if (!dst.flush()) {
      std::cerr << "tm_fake_cluster: cannot write " << tmp << "\n";
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "tm_fake_cluster: cannot write " << out << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string in, out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      in = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      return Usage();
    }
  }
  if (in.empty() != out.empty()) return Usage();

  // Blocked before the servers start their threads, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int code = 0;
  {
    clusterfake::Cluster cluster;
    if (!in.empty() && !WriteConfig(cluster, in, out)) return 1;
    const clusterfake::ClusterConfig c = cluster.Config();
    std::cout << "address=" << c.address << "\n"
              << "username=" << c.username << "\n"
              << "password=" << c.password << "\n"
              << "domain_id=" << c.domain_id << "\n"
              << "domain_name=" << c.domain_name << "\n"
              << "prometheus_address=" << c.prometheus_address << "\n"
              << "webcp_address=" << c.webcp_address << std::endl;
    int sig = 0;
    if (sigwait(&stop, &sig) != 0) code = 1;
  }
  return code;
}
