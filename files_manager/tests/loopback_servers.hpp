// Loopback servers for the HTTP tests: a scripted cpp-httplib server (plain or TLS) and a raw
// socket server for what a well-behaved server never does (silence, a connection closed in the
// middle of a body). Also a test CA made with openssl; file helpers are in test_support.hpp.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/runtime.hpp"
#include "test_support.hpp"

namespace fileherd::testing {

// curl's global state, set up once before any test of the binary runs.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
};

inline const bool kCurlEnvironmentRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new CurlEnvironment);  // gtest owns it
  return true;
}();

// A cpp-httplib server on 127.0.0.1 at a free port; routes are added before start().
class HttpServer {
 public:
  HttpServer() : server_(std::make_unique<httplib::Server>()) {}
  HttpServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}
  ~HttpServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  void start() {
    ASSERT_TRUE(server_->is_valid());
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op before the loop runs, so the destructor must not race the start.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int port() const { return port_; }
  std::string base() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// Sleeps in small steps until `d` passes or `stop` is requested.
inline void sleep_unless_stopped(std::chrono::milliseconds d, platform::runtime::StopToken stop) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the end of a request head (or the peer closes).
inline std::string read_request_head(int fd) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

// Waits until the peer closes the connection (true) or `limit` passes or `stop` is requested
// (false); data the peer sends is discarded.
inline bool wait_for_peer_close(int fd, std::chrono::milliseconds limit,
                                platform::runtime::StopToken stop) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Accepts connections on 127.0.0.1 one after another and runs `script` on each; the script gets
// the stop token of the server's shutdown and the connection is closed after it returns.
class RawServer {
 public:
  using Script = std::function<void(int fd, platform::runtime::StopToken stop)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
      ADD_FAILURE() << "raw server cannot listen";
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = platform::runtime::spawn([this](platform::runtime::StopToken stop) { serve(stop); });
  }
  ~RawServer() {
    thread_.request_stop();
    (void)thread_.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  // Waits until every accepted connection's script has returned.
  void wait_idle() const {
    while (finished_.load() < connections_.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  void serve(platform::runtime::StopToken stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      script_(fd, stop);
      ::close(fd);
      ++finished_;
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  platform::runtime::JoinHandle thread_;
};

// Runs a shell command line; true when it exits with status 0.
inline bool run_shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A CA and a server certificate for IP 127.0.0.1 signed by it, made with openssl in `dir`:
// ca.pem, server.pem, server.key. Also a self-signed certificate nobody trusts:
// self.pem, self.key.
inline bool make_test_certificates(const std::filesystem::path& dir) {
  std::string d = dir.string();
  std::string ext = d + "/san.ext";
  write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  return run_shell(
             "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fileherd-test-ca "
             "-keyout " +
             d + "/ca.key -out " + d + "/ca.pem") &&
         run_shell("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
                   "/server.key -out " + d + "/server.csr") &&
         run_shell("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d +
                   "/server.pem") &&
         run_shell(
             "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
             "subjectAltName=IP:127.0.0.1 -keyout " +
             d + "/self.key -out " + d + "/self.pem");
}

}  // namespace fileherd::testing
