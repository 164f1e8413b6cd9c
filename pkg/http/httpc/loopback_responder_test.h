// A small HTTP/1.1 responder on loopback for the client stack's own tests: it records each
// request and answers from a script, and can stall or drop a connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/httpc/header.h"

namespace httpctest {

// One request as the responder parsed it. A chunked body is stored already joined, without its
// chunk framing.
struct Recorded {
  std::string method, target;
  httpc::Header header;
  std::string body;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool no_content_length = false;  // body ends when the connection closes
  bool stall = false;              // never answers; holds the connection until the client leaves
  bool stall_body = false;         // sends the head, then holds the body
  bool drop = false;               // closes the connection without answering
};

// One acceptor thread starts a thread per connection, and the destructor joins all of them.
// Requests from all connections go into requests_ under mu_ in arrival order, and the script
// receives each request's position in that list.
class Responder {
 public:
  using Script = std::function<Answer(const Recorded&, int index)>;

  explicit Responder(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, so the kernel picks a free port, which getsockname reads back into port_.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The acceptor starts last, once port_ is known.
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~Responder() {
    // stop_ ends the 50 ms poll loops in WaitReadable. The shutdown of the listening socket makes
    // the blocked accept fail so Accept returns. conns_ is only appended to by the acceptor
    // thread, so it is walked after that thread is joined.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
  }

  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts accepted connections, so a test can tell whether the client reused one.
  int Connections() const { return connections_.load(); }

 private:
  // Waits for readable data; false when the server stops.
  bool WaitReadable(int fd) {
    // Polls in 50 ms slices so a stop is noticed. A peer that closed also reads as ready; recv
    // then returns 0 and fill() fails.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
      if (r < 0) return false;
    }
    return false;
  }

  void Accept() {
    while (!stop_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      conns_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  void Serve(int fd) {
    // `in` keeps any bytes read past the current request, so the loop serves consecutive requests
    // on one connection.
    std::string in;
    char buf[65536];
    auto fill = [&]() -> bool {
      if (!WaitReadable(fd)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return;
      }
      Recorded rec;
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The request line is split at its first and last space: "GET /x HTTP/1.1" gives method
      // "GET" and target "/x".
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      rec.method = first.substr(0, sp1);
      rec.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t c = line.find(':');
        // The value is everything after the first colon, minus leading spaces. Add keeps repeated
        // names as separate fields.
        std::string v = line.substr(c + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        rec.header.Add(line.substr(0, c), v);
        pos = e + 2;
      }
      if (rec.header.Has("Content-Length")) {
        size_t n = std::stoul(rec.header.Get("Content-Length"));
        while (in.size() < n) {
          if (!fill()) return;
        }
        rec.body = in.substr(0, n);
        in.erase(0, n);
      } else if (rec.header.Get("Transfer-Encoding") == "chunked") {
        for (;;) {
          size_t e;
          while ((e = in.find("\r\n")) == std::string::npos) {
            if (!fill()) return;
          }
          // The size line is hex, then the reader waits for the whole chunk. For "3\r\nabc\r\n", e
          // is 1 and 1+2+3+2 = 8 bytes are needed. A size of 0 ends the body.
          size_t n = std::stoul(in.substr(0, e), nullptr, 16);
          while (in.size() < e + 2 + n + 2) {
            if (!fill()) return;
          }
          rec.body += in.substr(e + 2, n);
          in.erase(0, e + 2 + n + 2);
          if (n == 0) break;
        }
      }
      int index;
      {
        // The request is recorded, and its index taken, under the lock before the script runs, so
        // concurrent connections get distinct indices.
        std::lock_guard lock(mu_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(rec);
      }
      Answer a = script_(rec, index);
      if (a.drop) return;
      if (a.stall) {
        // Reads and discards until the client closes or the server stops, without ever answering.
        while (fill()) {
        }
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
      // Without Content-Length, the end of the body is marked by closing the connection. The
      // return below leads to close(fd) in the connection thread.
      if (a.no_content_length) {
        out += "Connection: close\r\n";
      } else {
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      }
      out += "\r\n";
      if (!a.stall_body) out += a.body;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
      // The head already announced the full Content-Length, but the body is never sent.
      if (a.stall_body) {
        while (fill()) {
        }
        return;
      }
      if (a.no_content_length) return;
    }
  }

  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

}  // namespace httpctest
