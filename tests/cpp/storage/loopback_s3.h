#pragma once
// The S3-compatible server the S3 tests talk to, on 127.0.0.1: the npm
// package that scripts/install-deps puts under .deps/npm, started once per
// test process (tests/cpp/storage/s3rver_launch.js) on a free port and
// stopped when the process exits. It checks every request's signature
// against the credentials S3RVER / S3RVER and serves the bucket "bkt".
//
// Tests keep apart by prefix: each takes a fresh one.
//
// When the packages are not installed the tests that need the server are
// skipped, except under CI (CI set in the environment), where they fail.
//
// FaultProxy sits between a backend and the server and spoils chosen
// requests: error answers, resets, cut bodies, an ignored Range, a late
// first byte.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/loopback_http.h"
#include "storage/npm_packages.h"
#include "storage/s3_config.h"
#include "storage/scratch_dir.h"

namespace tarnwick {

class LoopbackS3 {
 public:
  static constexpr const char* kBucket = "bkt";
  static constexpr const char* kKey = "S3RVER";

  // The running server, started on first use; nullptr when it cannot run
  // here (why() says why).
  static LoopbackS3* shared() {
    static std::unique_ptr<LoopbackS3> server = start();
    return server.get();
  }
  static std::string& why() {
    static std::string reason;
    return reason;
  }

  ~LoopbackS3() {
    ::close(stdin_);  // the launcher exits when its input closes
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A bucket configuration for this server (or another endpoint in front
  // of it) under a fresh prefix.
  S3Config config(std::optional<std::string> endpoint = std::nullopt) const {
    return S3Config{.bucket = kBucket,
                    .prefix = fresh_prefix(),
                    .region = "us-east-1",
                    .access_key = kKey,
                    .secret_key = kKey,
                    .endpoint = endpoint.value_or(this->endpoint()),
                    .path_style = true};
  }

  static std::string fresh_prefix() {
    static std::atomic<int> next{0};
    return "t" + std::to_string(::getpid()) + "-" + std::to_string(++next) + "/";
  }

 private:
  LoopbackS3() = default;

  static std::unique_ptr<LoopbackS3> start() {
    const std::filesystem::path launcher = source_root() / "tests/cpp/storage/s3rver_launch.js";
    if (!std::filesystem::exists(npm_modules() / "@20minutes/s3rver/package.json")) {
      why() = "the S3 test server is not installed: run scripts/install-deps";
      return nullptr;
    }
    auto server = std::unique_ptr<LoopbackS3>(new LoopbackS3());
    const std::string modules = npm_modules().string();
    const std::string data = server->dir_.path();
    const std::string script = launcher.string();
    const char* argv[] = {"node",         "--openssl-legacy-provider",
                          script.c_str(), modules.c_str(),
                          data.c_str(),   nullptr};
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      why() = "pipe failed";
      return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      ::execvp("node", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    server->pid_ = pid;
    server->stdin_ = input[1];

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{.fd = output[0], .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::read(output[0], chunk, sizeof chunk);
      if (got <= 0) break;
      line.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(output[0]);
    const std::size_t colon = line.find(':');
    if (line.find("\"port\"") == std::string::npos || colon == std::string::npos) {
      why() = "the S3 test server did not start (node " + script + "): '" + line + "'";
      return nullptr;  // the destructor stops whatever started
    }
    server->port_ = std::atoi(line.c_str() + colon + 1);
    return server;
  }

  ScratchDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Skips the test when the server cannot run here, fails it under CI.
#define TW_REQUIRE_LOOPBACK_S3(name)                               \
  LoopbackS3* name = LoopbackS3::shared();                         \
  if (name == nullptr) {                                           \
    if (std::getenv("CI") != nullptr) FAIL() << LoopbackS3::why(); \
    GTEST_SKIP() << LoopbackS3::why();                             \
  }

enum class Fault {
  SlowDown,            // 503 SlowDown, not forwarded
  TooManyRequests,     // 429, not forwarded
  InternalError,       // 500, not forwarded
  AccessDenied,        // 403, not forwarded
  ResetMidRequest,     // the connection reset halfway through the request body
  ResetMidResponse,    // forwarded; the answer's body reset halfway
  TruncatedBody,       // forwarded; the answer's body cut halfway, closed cleanly
  ShortRange,          // forwarded; a 206 whose body and Content-Length are halved
  IgnoreRange,         // forwarded without its Range header: 200 and the whole object
  SlowFirstByte,       // forwarded; the answer starts after slow_first_byte
  Drop,                // closed without an answer
  NoETag,              // forwarded; the ETag header removed
  CompletedWithError,  // 200 carrying an <Error> document, not forwarded
};

class FaultProxy {
 public:
  explicit FaultProxy(int upstream_port,
                      std::chrono::milliseconds slow_first_byte = std::chrono::milliseconds(1500))
      : upstream_port_(upstream_port),
        slow_first_byte_(slow_first_byte),
        server_([this](const Exchange& e) { return answer(e); },
                [this](const Exchange& head) { return early(head); }) {}

  // The next `times` requests with this method (and, when given, this text
  // in their query and that text in their path) meet fault.
  void inject(std::string method, Fault fault, int times = 1, std::string query_has = {},
              std::string path_has = {}) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(method), std::move(query_has), std::move(path_has), fault, times});
  }

  // How many of the injected faults have not been met yet.
  int faults_left() const {
    std::lock_guard lock(mutex_);
    int left = 0;
    for (const Rule& rule : rules_) left += rule.times;
    return left;
  }

  std::string endpoint() const { return server_.endpoint(); }
  std::vector<Exchange> exchanges() const { return server_.exchanges(); }
  int connections() const { return server_.connections(); }

 private:
  struct Rule {
    std::string method;
    std::string query_has;
    std::string path_has;
    Fault fault;
    int times;
  };

  // Runs on the connection's thread just before answer(), for the same
  // request: the fault chosen here is the one answer() applies.
  static std::optional<Fault>& chosen() {
    thread_local std::optional<Fault> fault;
    return fault;
  }

  EarlyReset early(const Exchange& head) {
    chosen().reset();
    std::lock_guard lock(mutex_);
    for (Rule& rule : rules_) {
      if (rule.times > 0 && rule.method == head.method &&
          head.query().find(rule.query_has) != std::string::npos &&
          head.path().find(rule.path_has) != std::string::npos) {
        --rule.times;
        chosen() = rule.fault;
        break;
      }
    }
    if (chosen() == Fault::ResetMidRequest) {
      const std::string* length = head.headers.find("content-length");
      return length ? std::stoull(*length) / 2 : 0;
    }
    return std::nullopt;
  }

  static Reply error_reply(int status, const std::string& code) {
    Reply reply;
    reply.status = status;
    reply.headers.fields.emplace_back("content-type", "application/xml");
    reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                 "</Code><Message>injected</Message></Error>";
    return reply;
  }

  Reply answer(const Exchange& exchange) {
    Reply reply = spoil(exchange);
    if (exchange.method == "HEAD" && !reply.head) {
      reply.head = true;
      reply.headers.fields.emplace_back("content-length", std::to_string(reply.body.size()));
      reply.body.clear();
    }
    return reply;
  }

  Reply spoil(const Exchange& exchange) {
    const std::optional<Fault> fault = chosen();
    if (!fault) return forward(exchange);
    switch (*fault) {
      case Fault::SlowDown:
        return error_reply(503, "SlowDown");
      case Fault::TooManyRequests:
        return error_reply(429, "TooManyRequests");
      case Fault::InternalError:
        return error_reply(500, "InternalError");
      case Fault::AccessDenied:
        return error_reply(403, "AccessDenied");
      case Fault::CompletedWithError:
        return error_reply(200, "InternalError");
      case Fault::Drop: {
        Reply reply;
        reply.drop = true;
        return reply;
      }
      default:
        break;
    }
    Exchange forwarded = exchange;
    if (fault == Fault::IgnoreRange) forwarded.headers.remove("range");
    Reply reply = forward(forwarded);
    switch (*fault) {
      case Fault::ResetMidResponse:
        reply.cut_body_after = reply.body.size() / 2;
        reply.reset = true;
        break;
      case Fault::TruncatedBody:
        reply.cut_body_after = reply.body.size() / 2;
        break;
      case Fault::ShortRange:
        reply.body.resize(reply.body.size() / 2);
        break;
      case Fault::SlowFirstByte:
        reply.first_byte_delay = slow_first_byte_;
        break;
      case Fault::NoETag:
        reply.headers.remove("etag");
        break;
      default:
        break;
    }
    return reply;
  }

  // Sends the request to the server on a connection of its own and reads
  // the whole answer.
  Reply forward(const Exchange& exchange) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
    Reply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return error_reply(502, "ProxyCannotConnect");
    }
    std::string request = exchange.method + " " + exchange.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : exchange.headers.fields) {
      if (name != "connection") request += name + ": " + value + "\r\n";
    }
    request += "connection: close\r\n\r\n" + exchange.body;
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string answer;
    char chunk[64 * 1024];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);

    const std::size_t head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return error_reply(502, "ProxyBadAnswer");
    const std::size_t line_end = answer.find("\r\n");
    reply.status = std::atoi(answer.c_str() + answer.find(' ') + 1);
    bool chunked = false;
    for (std::size_t at = line_end + 2; at < head_end;) {
      const std::size_t end = answer.find("\r\n", at);
      const std::string line = answer.substr(at, end - at);
      const std::size_t colon = line.find(':');
      std::string name = lower_ascii(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      at = end + 2;
      if (name == "transfer-encoding") {
        chunked = value.find("chunked") != std::string::npos;
        continue;
      }
      if (name == "connection" || name == "keep-alive") continue;
      if (name == "content-length" && exchange.method != "HEAD") continue;
      reply.headers.fields.emplace_back(std::move(name), std::move(value));
    }
    std::string body = answer.substr(head_end + 4);
    if (chunked) {
      std::string joined;
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t size_end = body.find("\r\n", at);
        const std::size_t size = std::stoull(body.substr(at, size_end - at), nullptr, 16);
        if (size == 0) break;
        joined += body.substr(size_end + 2, size);
        at = size_end + 2 + size + 2;
      }
      body = std::move(joined);
    }
    reply.head = exchange.method == "HEAD";
    reply.body = reply.head ? std::string() : std::move(body);
    return reply;
  }

  int upstream_port_;
  std::chrono::milliseconds slow_first_byte_;
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;  // guarded by mutex_
  LoopbackHttpServer server_;
};

}  // namespace tarnwick
