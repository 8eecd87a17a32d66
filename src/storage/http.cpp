/*
 * Runs each HttpRequest as one blocking libcurl easy transfer on a pooled handle, with callbacks
 * that share one Transfer record per attempt: on_header gathers the status and headers and picks
 * the body limit, on_body fills the body up to it, on_send and on_seek feed a PUT body, and
 * on_progress ends the transfer on interruption, stall or the thread's deadline. send() calls
 * attempt() and, when a kept connection failed before any byte of an answer, calls it once more on
 * a fresh connection. Handles are reset before each use and go back to an idle list; HttpDeadline
 * scopes set and restore a thread-local deadline.
 */
#include "storage/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tarnwick {
namespace {

// A libcurl transfer keeps up to this much of the body in its own buffer
// between calls to the write callback; larger reads cost fewer calls.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kSendBuffer = 2 * 1024 * 1024;  // libcurl's largest
// Handles returned beyond this many are destroyed, closing their connections.
constexpr std::size_t kIdleHandles = 16;

// curl_global_init is not thread-safe, so call_once runs it exactly once, before any handle is
// made.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII only; header names are stored this way so header() can compare them exactly.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header lines arrive with their CRLF, which the trailing side strips.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Rounds up to whole seconds with a floor of one: 1500 ms gives 2, 0 gives 1; a zero would leave
// libcurl's low-speed check off.
long seconds_at_least_one(std::chrono::milliseconds time) {
  return std::max<long>(1, static_cast<long>((time.count() + 999) / 1000));
}

// %g drops needless digits: 300000 ms gives "300", 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(time.count()) / 1000.0);
  return text;
}

// The earliest deadline among the live HttpDeadline scopes of this thread; empty when there are
// none.
thread_local std::optional<std::chrono::steady_clock::time_point> thread_deadline;

// Everything one transfer's callbacks share.
struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpClient* client = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool cut_off = false;  // interrupted or past the deadline
  bool stalled = false;  // cut off by the client's stall limit
  // Bytes moved either way (headers of the answer included) and when they
  // last grew, for the stall limit.
  std::uint64_t moved = 0;
  // Counts every header line, interim and repeated blocks included; on_progress adds it so header
  // traffic also counts as movement.
  std::uint64_t header_bytes = 0;
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  HttpResponse response = {};
  bool headers_done = false;  // the final (non-1xx) header block is in
  // Set when proceed refused or the body reached its limit; attempt() then returns the response
  // although libcurl reports a failure.
  bool stopped = false;
  bool out_of_memory = false;
  std::uint64_t sent = 0;  // of the request body
  // Zero until the final header block chooses it.
  std::uint64_t body_limit = 0;

  bool success() const { return response.status >= 200 && response.status < 300; }
};

// Returning anything other than length aborts the transfer; bad_alloc is caught because an
// exception must not unwind through libcurl's C frames.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  t.header_bytes += length;
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx answer or a retry starts over.
      t.response.headers.clear();
      t.headers_done = false;
      const std::size_t space = line.find(' ');
      // The number after the first space: "HTTP/1.1 404 Not Found" gives 404, and a line with no
      // space gives 0.
      t.response.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    } else if (trim(line).empty()) {
      // A blank line ends a header block; only a block with status 200 or above is final, so a
      // "100 Continue" block is skipped and the next status line clears its headers.
      if (t.response.status >= 200) {
        t.headers_done = true;
        t.body_limit = t.success() ? t.request->max_body : HttpClient::kFailureBodyLimit;
        if (t.request->proceed && !t.request->proceed(t.response.status)) {
          t.stopped = true;
          return 0;
        }
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Lines with no colon are dropped.
      t.response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  ReusedBytes& body = t.response.body;
  try {
    // Only the first chunk of a success reserves, capped by the limit so a huge declared length
    // cannot reserve beyond max_body; an unparsable length gives 0.
    if (body.empty() && t.success()) {
      // One allocation for the whole body when its length is known.
      if (const std::string* declared = t.response.header("content-length")) {
        const std::uint64_t expected = std::strtoull(declared->c_str(), nullptr, 10);
        body.reserve(std::min(expected, t.body_limit));
      }
    }
    // Clamped at zero: with a limit of 10, 8 bytes kept and a chunk of 5, room is 2, two bytes go
    // in and the transfer stops.
    const std::uint64_t room = t.body_limit - std::min<std::uint64_t>(t.body_limit, body.size());
    const size_t taken = static_cast<size_t>(std::min<std::uint64_t>(room, length));
    body.insert(body.end(), data, data + taken);
    if (taken < length) {
      t.stopped = true;
      return 0;
    }
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  } catch (const std::length_error&) {
    t.out_of_memory = true;
    return 0;
  }
  return length;
}

// A streamed body wins over an in-memory one; every caller is reached only when one of the two is
// set.
std::uint64_t body_size(const HttpRequest& request) {
  return request.streamed ? request.streamed->size : request.body->size();
}

size_t on_send(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Clamped to what is left, so a return of 0 tells libcurl the body is complete.
  const size_t length =
      static_cast<size_t>(std::min<std::uint64_t>(size * count, body_size(*t.request) - t.sent));
  if (t.request->streamed) {
    // Reads at t.sent, so after on_seek rewinds, the body is sent again from that point.
    if (!t.request->streamed->read(t.sent, MutableByteSpan(reinterpret_cast<std::uint8_t*>(buffer), length))) {
      return CURL_READFUNC_ABORT;
    }
  } else {
    std::memcpy(buffer, t.request->body->data() + t.sent, length);
  }
  t.sent += length;
  return length;
}

// libcurl passes running totals; a nonzero return aborts the transfer. The stall limit is read on
// every call, so a new limit applies to transfers already running.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t moved = static_cast<std::uint64_t>(received) + static_cast<std::uint64_t>(sent) + t.header_bytes;
  if (moved != t.moved) {
    t.moved = moved;
    t.last_moved = now;
  }
  const std::chrono::milliseconds stall_limit = t.client->stall_limit();
  // Recomputed on each call, so it describes the call that cut the transfer off.
  t.stalled = stall_limit.count() > 0 && now - t.last_moved >= stall_limit;
  if (t.client->interrupted() || t.stalled || (t.deadline && now >= *t.deadline)) {
    t.cut_off = true;
    return 1;
  }
  return 0;
}

// libcurl rewinds the body when it sends the request again, on a new
// connection after the kept one turned out closed.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  // Only absolute offsets within the body are accepted; offset equal to the size leaves nothing to
  // send.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > body_size(*t.request)) {
    return CURL_SEEKFUNC_FAIL;
  }
  t.sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the old list
    // stays owned here and is freed.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

}  // namespace

struct HttpClient::Handle {
  CURL* curl;
  explicit Handle(CURL* c) : curl(c) {}
  ~Handle() { curl_easy_cleanup(curl); }
};

HttpDeadline::HttpDeadline(std::chrono::steady_clock::time_point deadline) : outer_(thread_deadline) {
  // Only an earlier deadline replaces the one in force: inside a 10 s scope, a 20 s scope leaves
  // 10 s. The destructor restores the saved value, so nested scopes must end in reverse order.
  if (!thread_deadline || deadline < *thread_deadline) thread_deadline = deadline;
}

HttpDeadline::~HttpDeadline() { thread_deadline = outer_; }

std::optional<std::chrono::steady_clock::time_point> HttpDeadline::current() { return thread_deadline; }

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

HttpClient::HttpClient(HttpOptions options) : options_(options) { init_curl_once(); }

HttpClient::~HttpClient() = default;

// The most recently returned handle is reused; a new one is made outside the lock and may be null.
std::unique_ptr<HttpClient::Handle> HttpClient::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  return std::make_unique<Handle>(curl);
}

void HttpClient::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kIdleHandles) idle_.push_back(std::move(handle));
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request) {
  bool unanswered_on_kept_connection = false;
  HttpResult<HttpResponse> result = attempt(request, /*fresh_connection=*/false, unanswered_on_kept_connection);
  // A kept connection the server closed is sent again by libcurl only when
  // the close arrived before the request went out; one that arrives while
  // the request is being sent fails it with nothing answered. Nothing of it
  // reached a server that answered, so it goes once more, on a new
  // connection.
  if (!result && unanswered_on_kept_connection) {
    bool ignored = false;
    result = attempt(request, /*fresh_connection=*/true, ignored);
  }
  return result;
}

HttpResult<HttpResponse> HttpClient::attempt(const HttpRequest& request, bool fresh_connection,
                                             bool& unanswered_on_kept_connection) {
  const auto out_of_memory = [] {
    return std::unexpected(HttpError{HttpError::Kind::OutOfMemory, "out of memory"});
  };
  const auto cut_off = [this](bool stalled = false) {
    return std::unexpected(HttpError{
        HttpError::Kind::Interrupted,
        interrupted() ? "interrupted: its manager is going away"
        : stalled     ? "interrupted: no byte moved for " + seconds_text(stall_limit()) + " s"
                      : "interrupted: the time allowed ran out"});
  };
  // Checked before any handle is taken, so a request already cut off costs nothing.
  if (interrupted() || (thread_deadline && std::chrono::steady_clock::now() >= *thread_deadline)) {
    return cut_off();
  }
  std::unique_ptr<Handle> handle;
  try {
    handle = take();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  if (!handle)
    return std::unexpected(HttpError{HttpError::Kind::Transport, "curl_easy_init failed"});
  CURL* curl = handle->curl;
  // Clears every option of the previous request while keeping the handle's open connections for
  // reuse.
  curl_easy_reset(curl);

  Transfer transfer{.request = &request, .client = this, .deadline = thread_deadline};
  HeaderList headers;
  bool listed = true;
  try {
    // A Host line replaces libcurl's own.
    if (!request.host.empty()) listed = listed && headers.add("Host: " + std::string(request.host));
    for (const auto& [name, value] : request.headers)
      listed = listed && headers.add(name + ": " + value);
    // No 100-continue round trip before a body, and no form content type
    // on a POST: neither is signed, and S3 needs neither.
    listed = listed && headers.add("Expect:") && headers.add("Content-Type:");
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  // False when any append failed.
  if (!listed) return out_of_memory();

  // libcurl writes its failure text here during perform; the pointer is cleared from the handle
  // afterwards.
  char error_text[CURL_ERROR_SIZE] = {};
  // Views need not end in NUL, so the URL and method are copied into strings that outlive the
  // perform.
  const std::string url(request.url);
  const std::string method(request.method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh_connection ? 1L : 0L);
  // No signals for timeouts, which libcurl needs when several threads make transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  // Applied as an average below 1 byte per second for that many seconds; a request with an
  // in-memory body takes the longer timeout.
  const auto stall = request.body ? std::max(options_.read_timeout, options_.write_timeout)
                                  : options_.read_timeout;
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds_at_least_one(stall));

  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT" && (request.body || request.streamed)) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_send);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
    // The known size is sent as Content-Length instead of chunked encoding.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size(request)));
  } else if (method == "POST") {
    // An empty body still gets a non-null pointer with size zero, so libcurl sends nothing rather
    // than reading the body through a callback.
    static const char kNothing[] = "";
    const ByteSpan body = request.body.value_or(ByteSpan());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the caller's buffer must last through the perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                     body.empty() ? kNothing : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Any other method is sent as given, such as DELETE.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Blocks; every callback runs on this thread with transfer still alive.
  const CURLcode code = curl_easy_perform(curl);
  long new_connections = 0;
  // Counts connections this transfer opened; zero means it ran on a reused one.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
  unanswered_on_kept_connection = new_connections == 0 && transfer.header_bytes == 0 &&
                                  (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING);
  // Nothing of this request may reach the next one through the handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // headers frees its list when this function returns, so the handle must not keep pointing at it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  try {
    // If pooling throws, the handle is destroyed instead; the answer is still returned.
    give_back(std::move(handle));
  } catch (const std::bad_alloc&) {
  }

  // Memory failure takes precedence over a cut-off, and a cut-off over a deliberate stop.
  if (transfer.out_of_memory) return out_of_memory();
  if (transfer.cut_off) return cut_off(transfer.stalled);
  // A stop ends the transfer with a write error from libcurl, yet the caller gets the response
  // with stopped set.
  if (code == CURLE_OK || transfer.stopped) {
    transfer.response.stopped = transfer.stopped;
    return std::move(transfer.response);
  }
  // The detailed error text is used when libcurl filled it; the status is kept only when the final
  // headers came, as for a 200 whose body then broke off.
  std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  return std::unexpected(HttpError{HttpError::Kind::Transport, std::move(description),
                                   transfer.headers_done ? transfer.response.status : 0});
}

}  // namespace tarnwick
