#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and the
// S3 backend: a handler answers each request, and the answer can misbehave
// on purpose (a late first byte, a body cut short, a reset connection, no
// answer at all). Connections are kept open between requests, as S3's are.
// Bodies are read by Content-Length only: the client under test never
// sends chunked bodies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick {

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased

  const std::string* find(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  void remove(std::string_view name) {
    std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  }
};

struct Exchange {
  std::string method;
  std::string target;  // the request target as sent: path and query
  HttpHeaders headers;
  std::string body;
  int connection = 0;  // which accepted connection (1-based) carried it

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string query() const {
    const std::size_t mark = target.find('?');
    return mark == std::string::npos ? std::string() : target.substr(mark + 1);
  }
};

struct Reply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // A HEAD answer: its headers (Content-Length included) and no body.
  bool head = false;
  std::chrono::milliseconds first_byte_delay{0};
  // Send only this many body bytes (after headers that promise all of
  // them), then end the connection: cleanly, or with a reset.
  std::optional<std::size_t> cut_body_after;
  bool reset = false;
  // Close the connection, without answering at all.
  bool drop = false;
  // Close the connection once this answer is out (without saying so).
  bool close_after = false;
};

// What to do with a request before its body is read: reset the connection
// after this many body bytes arrived.
using EarlyReset = std::optional<std::size_t>;

class LoopbackHttpServer {
 public:
  using Handler = std::function<Reply(const Exchange&)>;
  using EarlyHandler = std::function<EarlyReset(const Exchange& head)>;

  explicit LoopbackHttpServer(Handler handler, EarlyHandler early = {})
      : handler_(std::move(handler)), early_(std::move(early)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      std::abort();
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  ~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Connections accepted so far.
  int connections() const { return connections_; }

  // Every request read so far, in arrival order.
  std::vector<Exchange> exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int number = ++connections_;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, int number) {
    std::string buffer;
    while (serve_one(fd, number, buffer)) {
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }

  // Reads more of the connection into buffer; false at its end.
  static bool read_more(int fd, std::string& buffer) {
    char chunk[64 * 1024];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  static void reset(int fd) {
    const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::shutdown(fd, SHUT_RDWR);
  }

  // Serves one request of the connection; false when the connection ends.
  bool serve_one(int fd, int number, std::string& buffer) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buffer)) return false;
    }
    Exchange exchange;
    exchange.connection = number;
    const std::string_view head(buffer.data(), head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    exchange.method = std::string(request_line.substr(0, first_space));
    exchange.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    for (std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
         at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view line = head.substr(at, end - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        exchange.headers.fields.emplace_back(lower_ascii(line.substr(0, colon)),
                                             std::string(value));
      }
      at = end + 2;
    }
    buffer.erase(0, head_end + 4);

    std::size_t length = 0;
    if (const std::string* declared = exchange.headers.find("content-length")) {
      length = std::stoull(*declared);
    }
    if (early_) {
      if (const EarlyReset cut = early_(exchange)) {
        while (buffer.size() < std::min(*cut, length) && read_more(fd, buffer)) {
        }
        record(exchange);
        reset(fd);
        return false;
      }
    }
    while (buffer.size() < length) {
      if (!read_more(fd, buffer)) return false;
    }
    exchange.body = buffer.substr(0, length);
    buffer.erase(0, length);
    record(exchange);

    const Reply reply = handler_(exchange);
    if (reply.drop) {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers.fields) {
      has_length = has_length || name == "content-length";
      out += name + ": " + value + "\r\n";
    }
    if (!has_length) out += "content-length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    if (reply.first_byte_delay.count() > 0) std::this_thread::sleep_for(reply.first_byte_delay);
    if (!reply.head) {
      if (reply.cut_body_after) {
        send_all(fd, out + reply.body.substr(0, *reply.cut_body_after));
        if (reply.reset) {
          reset(fd);
        } else {
          ::shutdown(fd, SHUT_RDWR);
        }
        return false;
      }
      out += reply.body;
    }
    if (!send_all(fd, out)) return false;
    if (reply.close_after) {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    return true;
  }

  void record(const Exchange& exchange) {
    std::lock_guard lock(mutex_);
    exchanges_.push_back(exchange);
  }

  Handler handler_;
  EarlyHandler early_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::vector<int> open_;             // guarded by mutex_
  std::vector<Exchange> exchanges_;   // guarded by mutex_
};

}  // namespace tarnwick
