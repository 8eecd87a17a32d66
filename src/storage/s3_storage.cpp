// Requests of the S3 backend. Each one:
//  1. hashes its body (or nothing) once, and signs the request afresh for
//     every attempt, so a retry carries a fresh timestamp;
//  2. sends it, with the unsigned Range header for ranged reads;
//  3. takes a 2xx answer whose body came whole; anything else becomes an
//     error (404 of a key: Checkpoint not found; another status: "S3 HTTP
//     ...", quoting the S3 code and message; no answer: "S3 transport
//     error: ...");
//  4. sends it again after 200 ms, then 400 ms, while the error may pass,
//     judged from the status and the S3 code, and never a request that is
//     not idempotent unless the answer says it was refused.
//
// An object copied in from another backend (put_from, the syncer's
// uploads) is read a chunk at a time: its hash in a first pass, its body as
// it is sent. Holding a pack of several GiB whole cost as much memory, and
// the system's work of handing that much fresh memory over and taking it
// back slowed the saves beside the upload.
//
// A multipart upload is a transaction on the server: started (POST
// ?uploads), parts uploaded one after another (PUT ?partNumber&uploadId),
// committed (POST ?uploadId with the part list). A failure after the start
// aborts it (DELETE ?uploadId) so that its parts do not linger; if even
// that fails, the operator is told on standard error.

#include "storage/s3_storage.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "storage/filesystem.h"
#include "storage/s3_signing.h"
#include "storage/s3_xml.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kMinPartSize = 16ULL << 20;
constexpr std::uint64_t kMaxParts = 9984;
// Objects copied in from another backend are read this much at a time;
// smaller ones are read whole.
constexpr std::uint64_t kChunkBytes = 8ULL << 20;

// An object of another backend, read one chunk at a time into one buffer.
// The first failure is kept; every read after it fails.
class ChunkedObject {
 public:
  ChunkedObject(StorageBackend& source, std::string_view key, std::uint64_t size)
      : source_(source), key_(key), size_(size) {}

  const std::optional<TarnwickError>& failure() const { return failure_; }

  // The chunk holding offset (at most kChunkBytes from it), or nothing
  // after a failure.
  std::optional<ByteSpan> chunk_at(std::uint64_t offset) {
    if (failure_) return std::nullopt;
    if (!chunk_ || offset < chunk_at_ || offset >= chunk_at_ + chunk_->size) {
      const std::uint64_t start = offset - offset % kChunkBytes;
      const std::uint64_t length = std::min(kChunkBytes, size_ - start);
      chunk_.reset();
      Result<RangeRead> read = source_.read_range(key_, start, length);
      if (!read) {
        failure_ = std::move(read.error());
        return std::nullopt;
      }
      if (read->size != length) {
        failure_ = TarnwickError::storage(key_ + " changed while it was uploaded");
        return std::nullopt;
      }
      chunk_ = std::move(*read);
      chunk_at_ = start;
    }
    return chunk_->view().subspan(offset - chunk_at_);
  }

  // Fills into with the bytes at offset; false after a failure.
  bool read(std::uint64_t offset, MutableByteSpan into) {
    while (!into.empty()) {
      const std::optional<ByteSpan> chunk = chunk_at(offset);
      if (!chunk) return false;
      const std::size_t taken = std::min(chunk->size(), into.size());
      std::memcpy(into.data(), chunk->data(), taken);
      into = into.subspan(taken);
      offset += taken;
    }
    return true;
  }

  // The SHA-256 of the whole object, as a payload hash.
  std::optional<std::string> sha256_hex() {
    Sha256Stream hash;
    for (std::uint64_t offset = 0; offset < size_;) {
      const std::optional<ByteSpan> chunk = chunk_at(offset);
      if (!chunk) return std::nullopt;
      hash.update(*chunk);
      offset += chunk->size();
    }
    return hash.hex();
  }

 private:
  StorageBackend& source_;
  std::string key_;
  std::uint64_t size_;
  std::optional<RangeRead> chunk_;
  std::uint64_t chunk_at_ = 0;
  std::optional<TarnwickError> failure_;
};

std::string_view text_of(ByteSpan body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

// The S3 error code and message of an error answer; empty when its body
// is not an error document.
struct ErrorDocument {
  std::string code, message;
};

ErrorDocument error_document(const HttpResponse& response) {
  const std::string_view text = text_of(response.body);
  if (text.find("<Error>") == std::string_view::npos) return {};
  return {first_xml_value(text, "Code").value_or(""), first_xml_value(text, "Message").value_or("")};
}

// What an answer without an error document says: the front of its body on
// one line, enough to recognise a proxy's page.
std::string body_excerpt(const HttpResponse& response) {
  constexpr std::size_t kShown = 200;
  std::string text = lossy_utf8(text_of(response.body).substr(0, kShown));
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (response.body.size() > kShown) text += "...";
  return text;
}

bool known_method(std::string_view method) {
  return method == "GET" || method == "PUT" || method == "POST" || method == "HEAD" ||
         method == "DELETE";
}

// The store key of a Checkpoint not found error about the full key.
TarnwickError with_store_key(TarnwickError error, std::string_view key) {
  if (error.kind() == TarnwickError::Kind::CheckpointNotFound) {
    return TarnwickError::checkpoint_not_found(std::string(key));
  }
  return error;
}

// Whether a 206 answer holds exactly bytes offset.. of what was asked for:
// all of them, or all up to the end of the object.
bool covers_range(const HttpResponse& response, std::uint64_t offset, std::uint64_t length) {
  const std::string* range = response.header("content-range");
  if (range == nullptr || !range->starts_with("bytes ")) return false;
  std::uint64_t first = 0, last = 0;
  const char* at = range->data() + 6;
  const char* end = range->data() + range->size();
  auto parsed = std::from_chars(at, end, first);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '-') return false;
  parsed = std::from_chars(parsed.ptr + 1, end, last);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != '/') return false;
  if (first != offset || last < first || last - first >= length) return false;
  if (response.body.size() != last - first + 1) return false;
  if (last - first + 1 == length) return true;
  // Fewer bytes than asked for: only right when the object ends there.
  std::uint64_t total = 0;
  parsed = std::from_chars(parsed.ptr + 1, end, total);
  return parsed.ec == std::errc() && parsed.ptr == end && total == last + 1;
}

}  // namespace

std::uint64_t multipart_part_size(std::uint64_t object_size) {
  return std::max(kMinPartSize, object_size / kMaxParts + (object_size % kMaxParts != 0));
}

bool is_retryable(long status, std::string_view code) {
  return status == 429 || (status >= 500 && status <= 599) || code == "SlowDown" ||
         code == "RequestTimeout" || code == "InternalError";
}

bool was_refused(long status, std::string_view code) {
  return status == 429 || status == 503 || code == "SlowDown";
}

// A failed request: the error its caller sees, with the values the retry
// decision and multipart recovery read.
struct S3Storage::Failure {
  TarnwickError error;
  long status = 0;    // of the error answer; 0 when none came
  std::string code = {};  // S3 error code of that answer, if it had one
  bool interrupted = false;
};

struct S3Storage::Request {
  std::string_view method = {};
  std::string_view full_key = {};
  std::optional<ByteSpan> body = {};
  // A PUT's body read as it is sent, with its hash, instead of body.
  const StreamedBody* streamed = nullptr;
  std::string_view streamed_hash = {};
  NameValues query = {};
  std::optional<std::string> range = {};  // the Range header, added after signing
  std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
  std::function<bool(long status)> proceed = {};
  // How a body that broke off after a success status is reported.
  std::string_view body_failure = "S3 read error: ";
  // Whether sending it twice does what sending it once does; a request
  // that is not is sent again only when the answer says it was refused.
  bool idempotent = true;
};

S3Storage::S3Storage(S3Config config, std::shared_ptr<HttpClient> agent)
    : config_(std::move(config)), prefix_(config_.normalized_prefix()), agent_(std::move(agent)) {}

void S3Storage::pause(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

std::string S3Storage::full_key(std::string_view key) const { return prefix_ + std::string(key); }

S3Storage::Failure S3Storage::answer_failure(std::string_view full_key, const HttpResponse& response) const {
  ErrorDocument document = error_document(response);
  const std::string quoted =
      document.code.empty() ? body_excerpt(response)
                            : document.code + (document.message.empty() ? "" : ": " + document.message);
  TarnwickError error = TarnwickError::storage({});
  if (response.status == 404 && (document.code.empty() || document.code == "NoSuchKey")) {
    error = TarnwickError::checkpoint_not_found(std::string(full_key));
  } else if (document.code == "NoSuchBucket") {
    error = TarnwickError::storage("S3 bucket '" + config_.bucket + "' does not exist (" + quoted + ")");
  } else if (response.status == 404) {
    error = TarnwickError::storage("S3 HTTP 404 from bucket '" + config_.bucket + "': " + quoted);
  } else {
    error = TarnwickError::storage("S3 HTTP " + std::to_string(response.status) + ": " + quoted);
  }
  return Failure{.error = std::move(error), .status = response.status, .code = std::move(document.code)};
}

std::expected<HttpResponse, S3Storage::Failure> S3Storage::send(const Request& s3_request) {
  if (!known_method(s3_request.method)) {
    return std::unexpected(Failure{.error = TarnwickError::storage("Unknown method: " + std::string(s3_request.method))});
  }
  // A GET may be repeated whatever happened to the first answer; the other
  // methods only when the answer says nothing was done or may be redone.
  const bool repeatable = s3_request.method == "GET" || s3_request.method == "HEAD";
  std::chrono::milliseconds delay = kFirstRetryDelay;
  // The body does not change between attempts: hashing a pack of a few
  // GiB is the syncer's largest use of the CPUs it shares with saves.
  const std::string payload_hash = s3_request.streamed ? std::string(s3_request.streamed_hash)
                                                      : sha256_hex(s3_request.body.value_or(ByteSpan()));
  for (int attempt = 1;; ++attempt) {
    const std::optional<std::uint64_t> content_length =
        s3_request.streamed ? std::optional<std::uint64_t>(s3_request.streamed->size)
        : s3_request.body   ? std::optional<std::uint64_t>(s3_request.body->size())
                            : std::nullopt;
    SignedRequest signed_request = sign_request(config_, s3_request.method, s3_request.full_key,
                                                payload_hash, s3_request.query, content_length);
    HttpRequest request{.method = s3_request.method,
                        .url = signed_request.url,
                        .host = signed_request.host,
                        .headers = std::move(signed_request.headers),
                        .body = s3_request.body,
                        .streamed = s3_request.streamed,
                        .max_body = s3_request.max_body,
                        .proceed = s3_request.proceed};
    if (s3_request.range) request.headers.emplace_back("Range", *s3_request.range);

    HttpResult<HttpResponse> sent = agent_->send(request);
    Failure failure{.error = TarnwickError::storage({})};
    bool retry = false;
    if (sent) {
      if (sent->status >= 200 && sent->status < 300) return std::move(*sent);
      failure = answer_failure(s3_request.full_key, *sent);
      retry = s3_request.idempotent ? is_retryable(failure.status, failure.code)
                                    : was_refused(failure.status, failure.code);
    } else if (sent.error().kind == HttpError::Kind::OutOfMemory) {
      return std::unexpected(Failure{.error = TarnwickError::io(ENOMEM)});
    } else if (sent.error().kind == HttpError::Kind::Interrupted) {
      return std::unexpected(Failure{.error = TarnwickError::storage("S3 request for " + std::string(s3_request.full_key) +
                                                                     " " + sent.error().description),
                                     .interrupted = true});
    } else if (sent.error().status >= 200 && sent.error().status < 300) {
      failure.error =
          TarnwickError::storage(std::string(s3_request.body_failure) + sent.error().description);
      failure.status = sent.error().status;
      retry = repeatable;
    } else {
      failure.error = TarnwickError::storage("S3 transport error: " + sent.error().description);
      retry = s3_request.idempotent;
    }
    if (!retry || attempt == kAttempts) return std::unexpected(std::move(failure));
    // A retry that could not finish in the time left is not started.
    if (const auto deadline = HttpDeadline::current();
        deadline && std::chrono::steady_clock::now() + delay >= *deadline) {
      return std::unexpected(std::move(failure));
    }
    pause(delay);
    delay *= 2;
  }
}

Result<HttpResponse> S3Storage::do_request(const Request& s3_request) {
  auto sent = send(s3_request);
  if (!sent) return Err(std::move(sent.error().error));
  return std::move(*sent);
}

Result<void> S3Storage::put(std::string_view key, ByteSpan data) {
  const std::string full = full_key(key);
  if (data.size() > config_.multipart_threshold) {
    return put_multipart(full, data.size(), [&](std::uint64_t at, std::uint64_t length) -> Result<ByteSpan> {
      return data.subspan(at, length);
    });
  }
  TRY_VOID(do_request({.method = "PUT", .full_key = full, .body = data}));
  return {};
}

Result<void> S3Storage::put_from(std::string_view key, StorageBackend& source) {
  TRY(const std::uint64_t size, source.size(key));
  if (size <= kChunkBytes) return StorageBackend::put_from(key, source);
  const std::string full = full_key(key);
  ChunkedObject object(source, key, size);
  const auto failed = [&] { return Err(*object.failure()); };
  if (size > config_.multipart_threshold) {
    ReusedBytes part;
    return put_multipart(full, size, [&](std::uint64_t at, std::uint64_t length) -> Result<ByteSpan> {
      part.resize(length);
      if (!object.read(at, part)) return failed();
      return ByteSpan(part);
    });
  }
  const std::optional<std::string> hash = object.sha256_hex();
  if (!hash) return failed();
  const StreamedBody body{.size = size, .read = [&](std::uint64_t offset, MutableByteSpan into) {
                            return object.read(offset, into);
                          }};
  Result<HttpResponse> sent = do_request({.method = "PUT", .full_key = full, .streamed = &body, .streamed_hash = *hash});
  // A transfer the source ended failed for the source's reason.
  if (object.failure()) return failed();
  if (!sent) return Err(std::move(sent.error()));
  return {};
}

Result<void> S3Storage::put_multipart(const std::string& full, std::uint64_t size, const PartSource& part_at) {
  // Starting an upload twice leaves one of them behind, invisible and
  // billed: only an answer that says it was refused is tried again.
  TRY(const HttpResponse started, do_request({.method = "POST",
                                              .full_key = full,
                                              .query = {{"uploads", ""}},
                                              .body_failure = "S3 multipart start: ",
                                              .idempotent = false}));
  const std::optional<std::string> upload_id = first_xml_value(text_of(started.body), "UploadId");
  if (!upload_id) return Err(TarnwickError::storage("S3 multipart start returned no UploadId"));

  Result<void> uploaded = upload_parts(full, *upload_id, size, part_at);
  if (uploaded) return {};
  auto aborted = send({.method = "DELETE", .full_key = full, .query = {{"uploadId", *upload_id}}});
  // NoSuchUpload: the upload is gone already (completed or aborted), so
  // nothing of it lingers.
  if (!aborted && aborted.error().code != "NoSuchUpload") {
    std::fprintf(stderr,
                 "[Tarnwick] could not abort the multipart upload of "
                 "%s: %s. Its parts are still in the bucket, "
                 "invisible to a listing and still billed.\n",
                 full.c_str(), aborted.error().error.display().c_str());
  }
  return uploaded;
}

Result<void> S3Storage::upload_parts(const std::string& full, const std::string& upload_id, std::uint64_t size,
                                     const PartSource& part_at) {
  const std::uint64_t part_size = multipart_part_size(size);
  std::string completion = "<CompleteMultipartUpload>";
  std::uint64_t number = 1;
  for (std::uint64_t at = 0; at < size; at += part_size, ++number) {
    TRY(const ByteSpan part, part_at(at, std::min<std::uint64_t>(part_size, size - at)));
    TRY(const HttpResponse response,
        do_request({.method = "PUT",
                    .full_key = full,
                    .body = part,
                    .query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}}}));
    const std::string* etag = response.header("etag");
    if (etag == nullptr) {
      return Err(TarnwickError::storage("S3 part " + std::to_string(number) +
                                        " came back without an ETag"));
    }
    completion += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" + *etag +
                  "</ETag></Part>";
  }
  completion += "</CompleteMultipartUpload>";
  return complete_upload(full, upload_id, completion, size);
}

// The completion is sent again after a lost answer, and its retry may then
// find the upload gone (NoSuchUpload) because the first one did complete:
// before either is reported, the object's size says whether it is there.
Result<void> S3Storage::complete_upload(const std::string& full, const std::string& upload_id,
                                        const std::string& document, std::uint64_t size) {
  const ByteSpan body(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  const auto arrived = [&]() -> bool {
    Result<std::optional<std::uint64_t>> stored = size_of(full);
    return stored && *stored && **stored == size;
  };
  for (int attempt = 1;; ++attempt) {
    auto completed = send({.method = "POST",
                           .full_key = full,
                           .body = body,
                           .query = {{"uploadId", upload_id}},
                           .body_failure = "S3 multipart complete: ",
                           .idempotent = false});
    if (completed) {
      const std::string_view text = text_of(completed->body);
      if (text.find("<Error>") != std::string_view::npos) {
        const std::string code = first_xml_value(text, "Code").value_or("unknown");
        return Err(TarnwickError::storage("S3 refused to complete the multipart upload of " + full +
                                          ": " + code));
      }
      // An answer that is not the result document (an empty or foreign
      // body) does not say the object exists.
      if (text.find("<CompleteMultipartUploadResult") == std::string_view::npos) {
        return Err(TarnwickError::storage(
            "S3 multipart complete: the answer is not a CompleteMultipartUploadResult document"));
      }
      return {};
    }
    Failure& failure = completed.error();
    if (failure.interrupted) return Err(std::move(failure.error));
    // No error answer came: the request may or may not have been carried out.
    const bool answer_lost = failure.status < 300;
    if ((answer_lost || failure.code == "NoSuchUpload") && arrived()) return {};
    const bool again = answer_lost || is_retryable(failure.status, failure.code);
    if (!again || attempt == kAttempts) return Err(std::move(failure.error));
    pause(kFirstRetryDelay * (1 << (attempt - 1)));
  }
}

Result<std::uint64_t> S3Storage::size(std::string_view key) {
  Result<std::optional<std::uint64_t>> size = size_of(full_key(key));
  if (!size) return Err(with_store_key(std::move(size).error(), key));
  if (*size) return **size;
  return StorageBackend::size(key);
}

Result<std::optional<std::uint64_t>> S3Storage::size_of(const std::string& full) {
  TRY(const HttpResponse response, do_request({.method = "HEAD", .full_key = full}));
  const std::string* length = response.header("content-length");
  if (length == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
  if (ec != std::errc() || end != length->data() + length->size()) return std::nullopt;
  return value;
}

Result<ReusedBytes> S3Storage::get(std::string_view key) {
  const std::string full = full_key(key);
  Result<HttpResponse> response = do_request({.method = "GET", .full_key = full});
  if (!response) return Err(with_store_key(std::move(response).error(), key));
  return std::move(response->body);
}

Result<ReusedBytes> S3Storage::get_range(std::string_view key, std::uint64_t offset,
                                   std::uint64_t length) {
  if (length == 0) return ReusedBytes{};
  const std::string full = full_key(key);
  // Sizes of at least 2^64 cannot be named; the object ends before that.
  const std::uint64_t last = length - 1 > ~offset ? ~std::uint64_t{0} : offset + length - 1;
  // A whole object where a piece was asked for is refused below: no need
  // to download it first.
  const auto worth_reading = [offset](long status) {
    return !(status >= 200 && status < 300 && status != 206 && offset != 0);
  };
  Result<HttpResponse> response =
      do_request({.method = "GET",
                  .full_key = full,
                  .range = "bytes=" + std::to_string(offset) + "-" + std::to_string(last),
                  .max_body = length,
                  .proceed = worth_reading});
  if (!response) return Err(with_store_key(std::move(response).error(), key));
  if (response->status != 206) {
    if (offset != 0) {
      return Err(TarnwickError::storage(
          "S3 answered " + std::to_string(response->status) + " for a ranged read of " + full +
          ": the endpoint ignored Range, so bytes " + std::to_string(offset) + ".." +
          std::to_string(offset + length) + " cannot be read a piece at a time"));
    }
    return std::move(response->body);
  }
  if (!covers_range(*response, offset, length)) {
    const std::string* range = response->header("content-range");
    return Err(TarnwickError::storage(
        "S3 answered a ranged read of " + full + " with " + std::to_string(response->body.size()) +
        " bytes and Content-Range '" + (range ? *range : std::string()) +
        "', which are not bytes " + std::to_string(offset) + ".." +
        std::to_string(offset + length) + " nor all of them up to the end of the object"));
  }
  return std::move(response->body);
}

Result<bool> S3Storage::exists(std::string_view key) {
  const std::string full = full_key(key);
  Result<HttpResponse> response = do_request({.method = "HEAD", .full_key = full});
  if (response) return true;
  if (response.error().kind() == TarnwickError::Kind::CheckpointNotFound) return false;
  return Err(std::move(response).error());
}

Result<void> S3Storage::remove(std::string_view key) {
  TRY_VOID(do_request({.method = "DELETE", .full_key = full_key(key)}));
  return {};
}

Result<std::vector<std::string>> S3Storage::list(std::string_view prefix) {
  const std::string listing_prefix = prefix_ + std::string(prefix);
  std::optional<std::string> token;
  std::vector<std::string> keys;
  for (;;) {
    NameValues query = {{"list-type", "2"}, {"prefix", listing_prefix}};
    if (token) query.emplace_back("continuation-token", *token);
    TRY(const HttpResponse page, do_request({.method = "GET",
                                             .full_key = "",
                                             .query = std::move(query),
                                             .body_failure = "S3 list parse error: "}));
    const std::string_view text = text_of(page.body);
    if (text.find("<ListBucketResult") == std::string_view::npos) {
      return Err(TarnwickError::storage(
          "S3 list parse error: the answer is not a ListBucketResult document"));
    }
    for (std::string& key : extract_xml_values(text, "Key")) {
      if (key.starts_with(prefix_)) key.erase(0, prefix_.size());
      keys.push_back(std::move(key));
    }
    if (text.find("<IsTruncated>true</IsTruncated>") == std::string_view::npos) return keys;
    // A page that says more follow must say where: stopping here would
    // pass part of the listing off as all of it.
    std::optional<std::string> next = first_xml_value(text, "NextContinuationToken");
    if (!next || next->empty()) {
      return Err(TarnwickError::storage("S3 listing of '" + listing_prefix +
                                        "' is truncated but names no NextContinuationToken"));
    }
    if (next == token) {
      return Err(TarnwickError::storage("S3 listing of '" + listing_prefix +
                                        "' answered the continuation token it was given"));
    }
    token = std::move(next);
  }
}

}  // namespace tarnwick
