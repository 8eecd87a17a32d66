#pragma once
// The HTTP client of the S3 backend, over libcurl: one request at a time per
// call, any number of calls at once from any threads. Connections are kept
// open between requests in a pool of curl handles; a request that finds its
// kept connection closed by the server (idle keep-alive connections are
// closed after a few seconds) is sent again on a new one by libcurl itself,
// before the caller sees anything.
//
// Paths are sent exactly as given: libcurl would otherwise fold "/../" and
// "/./" out of them, and the object named would not be the one signed.
//
// No request can hold its caller longer than it allows: set_interrupted()
// ends every transfer of a client within about a second (libcurl's progress
// callback runs at least that often, even while nothing moves), and an
// HttpDeadline on the calling thread ends that thread's transfers when it
// passes. Either shows as an Interrupted error, which is never retried. So
// does a stall limit, for an owner that waits on the bucket only while it
// makes progress: a transfer that moves no byte for that long ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/bytes.h"
#include "runtime/reused_buffers.h"
#include "format/error.h"
#include "storage/s3_signing.h"

namespace tarnwick {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves no byte for this long fails. libcurl watches
  // stalls in both directions at once, so a request with a body gets the
  // longer of the two.
  std::chrono::milliseconds read_timeout{300'000};
  std::chrono::milliseconds write_timeout{300'000};
};

struct HttpResponse {
  long status = 0;
  NameValues headers;  // names lower-cased, in the order they came
  ReusedBytes body;
  // The transfer was ended on purpose before the whole body came: max_body
  // was reached, the body of a failure passed its limit, or proceed said no.
  bool stopped = false;

  // The value of the first header of that name (lower case), if any.
  const std::string* header(std::string_view name) const;
};

// A PUT body read as it is sent, for one too large to hold in memory:
// read fills into with the bytes at offset (of size in all), or returns
// false, which ends the transfer as a transport failure.
struct StreamedBody {
  std::uint64_t size = 0;
  std::function<bool(std::uint64_t offset, MutableByteSpan into)> read;
};

struct HttpRequest {
  std::string_view method = {};  // sent verbatim
  std::string_view url = {};
  // The Host header to send; empty leaves it to libcurl.
  std::string_view host = {};
  NameValues headers = {};
  // Sent from the caller's buffer, which must outlive the call.
  std::optional<ByteSpan> body = {};
  // A PUT's body instead of body; must outlive the call.
  const StreamedBody* streamed = nullptr;
  // Of a success (2xx) answer, at most this many body bytes are kept; the
  // transfer ends once they are in.
  std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
  // Called once the final status and headers are in; false ends the
  // transfer before the body.
  std::function<bool(long status)> proceed = {};
};

struct HttpError {
  enum class Kind {
    Transport,    // the connection, the peer or a timeout failed
    OutOfMemory,  // the body could not be held here
    Interrupted,  // set_interrupted() or the thread's HttpDeadline ended it
  };
  Kind kind;
  std::string description;
  // The status of an answer whose body then failed; 0 when no answer came.
  long status = 0;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// While alive, every request the constructing thread sends ends with an
// Interrupted error once deadline passes. Nests: the earlier deadline holds.
class HttpDeadline {
 public:
  explicit HttpDeadline(std::chrono::steady_clock::time_point deadline);
  ~HttpDeadline();
  HttpDeadline(const HttpDeadline&) = delete;
  HttpDeadline& operator=(const HttpDeadline&) = delete;

  // The deadline in force on this thread, if any.
  static std::optional<std::chrono::steady_clock::time_point> current();

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

class HttpClient {
 public:
  // Bodies of answers that are not a success are kept up to this size.
  static constexpr std::size_t kFailureBodyLimit = 4096;

  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpOptions& options() const { return options_; }

  // Sends one request and reads its answer. Any status is a response; only
  // a transfer that failed is an error.
  HttpResult<HttpResponse> send(const HttpRequest& request);

  // On: ends the transfers in flight and refuses every later one, for a
  // client whose owner is going away; off: sends again. Any thread; never
  // waits.
  void set_interrupted(bool on) { interrupted_.store(on); }
  bool interrupted() const { return interrupted_.load(); }

  // From now on a transfer (those in flight included) that moves no byte,
  // of its request or its answer, for limit ends as Interrupted; zero
  // leaves only the timeouts of the options. Any thread; never waits.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ms_.store(limit.count()); }
  std::chrono::milliseconds stall_limit() const { return std::chrono::milliseconds(stall_limit_ms_.load()); }

 private:
  struct Handle;
  // One try of send; says whether it failed on a kept connection before
  // any byte of an answer came.
  HttpResult<HttpResponse> attempt(const HttpRequest& request, bool fresh_connection,
                                   bool& unanswered_on_kept_connection);
  std::unique_ptr<Handle> take();
  void give_back(std::unique_ptr<Handle> handle);

  HttpOptions options_;
  std::atomic<bool> interrupted_{false};
  std::atomic<std::int64_t> stall_limit_ms_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mutex_
};

}  // namespace tarnwick
