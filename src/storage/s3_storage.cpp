// Requests of the S3 backend. Each one:
//  1. hashes its body (or nothing) and signs the request afresh, so a retry
//     carries a fresh timestamp;
//  2. sends it, with the unsigned Range header for ranged reads;
//  3. takes a 2xx answer whose body came whole; anything else becomes an
//     error (404: Checkpoint not found; another status: "S3 HTTP ..."; no
//     answer: "S3 transport error: ...");
//  4. sends it again after 200 ms, then 400 ms, while the error may pass.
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
#include <thread>

#include "storage/filesystem.h"
#include "storage/s3_signing.h"
#include "storage/s3_xml.h"

namespace tarnwick {
namespace {

constexpr std::uint64_t kMinPartSize = 16ULL << 20;
constexpr std::uint64_t kMaxParts = 9984;

std::string_view text_of(ByteSpan body) {
  return std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
}

TarnwickError status_error(std::string_view full_key, const HttpResponse& response) {
  if (response.status == 404) return TarnwickError::checkpoint_not_found(std::string(full_key));
  return TarnwickError::storage("S3 HTTP " + std::to_string(response.status) + ": " +
                                lossy_utf8(text_of(response.body)));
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

bool is_retryable(const TarnwickError& error) {
  if (error.kind() != TarnwickError::Kind::Storage) return false;
  const std::string_view text = error.text();
  if (text.starts_with("S3 transport error")) return true;
  if (!text.starts_with("S3 HTTP ")) return false;
  std::string_view status = text.substr(8);
  status = status.substr(0, status.find(':'));
  while (!status.empty() && (status.front() == ' ' || status.front() == '\t'))
    status.remove_prefix(1);
  while (!status.empty() && (status.back() == ' ' || status.back() == '\t'))
    status.remove_suffix(1);
  if (status.starts_with('+')) status.remove_prefix(1);
  std::uint16_t code = 0;
  const auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
  if (ec != std::errc() || end != status.data() + status.size() || status.empty()) return false;
  return code == 429 || (code >= 500 && code <= 599);
}

struct S3Storage::Request {
  std::string_view method = {};
  std::string_view full_key = {};
  std::optional<ByteSpan> body = {};
  NameValues query = {};
  std::optional<std::string> range = {};  // the Range header, added after signing
  std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
  std::function<bool(long status)> proceed = {};
  // How a body that broke off after a success status is reported.
  std::string_view body_failure = "S3 read error: ";
};

S3Storage::S3Storage(S3Config config, std::shared_ptr<HttpClient> agent)
    : config_(std::move(config)), prefix_(config_.normalized_prefix()), agent_(std::move(agent)) {}

void S3Storage::pause(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

std::string S3Storage::full_key(std::string_view key) const { return prefix_ + std::string(key); }

Result<HttpResponse> S3Storage::do_request(const Request& s3_request) {
  if (!known_method(s3_request.method)) {
    return Err(TarnwickError::storage("Unknown method: " + std::string(s3_request.method)));
  }
  // A GET may be repeated whatever happened to the first answer; the other
  // methods only when the answer says nothing was done or may be redone.
  const bool repeatable = s3_request.method == "GET" || s3_request.method == "HEAD";
  std::chrono::milliseconds delay = kFirstRetryDelay;
  for (int attempt = 1;; ++attempt) {
    const std::string payload_hash = sha256_hex(s3_request.body.value_or(ByteSpan()));
    const std::optional<std::uint64_t> content_length =
        s3_request.body ? std::optional<std::uint64_t>(s3_request.body->size()) : std::nullopt;
    SignedRequest signed_request = sign_request(config_, s3_request.method, s3_request.full_key,
                                                payload_hash, s3_request.query, content_length);
    HttpRequest request{.method = s3_request.method,
                        .url = signed_request.url,
                        .host = signed_request.host,
                        .headers = std::move(signed_request.headers),
                        .body = s3_request.body,
                        .max_body = s3_request.max_body,
                        .proceed = s3_request.proceed};
    if (s3_request.range) request.headers.emplace_back("Range", *s3_request.range);

    HttpResult<HttpResponse> sent = agent_->send(request);
    TarnwickError error = TarnwickError::storage({});
    bool retry = false;
    if (sent) {
      if (sent->status >= 200 && sent->status < 300) return std::move(*sent);
      error = status_error(s3_request.full_key, *sent);
      retry = is_retryable(error);
    } else if (sent.error().kind == HttpError::Kind::OutOfMemory) {
      return Err(TarnwickError::io(ENOMEM));
    } else if (sent.error().status >= 200 && sent.error().status < 300) {
      error =
          TarnwickError::storage(std::string(s3_request.body_failure) + sent.error().description);
      retry = repeatable;
    } else {
      error = TarnwickError::storage("S3 transport error: " + sent.error().description);
      retry = true;
    }
    if (!retry || attempt == kAttempts) return Err(std::move(error));
    pause(delay);
    delay *= 2;
  }
}

Result<void> S3Storage::put(std::string_view key, ByteSpan data) {
  const std::string full = full_key(key);
  if (data.size() > config_.multipart_threshold) return put_multipart(full, data);
  TRY_VOID(do_request({.method = "PUT", .full_key = full, .body = data}));
  return {};
}

Result<void> S3Storage::put_multipart(const std::string& full, ByteSpan data) {
  TRY(const HttpResponse started, do_request({.method = "POST",
                                              .full_key = full,
                                              .query = {{"uploads", ""}},
                                              .body_failure = "S3 multipart start: "}));
  const std::optional<std::string> upload_id = first_xml_value(text_of(started.body), "UploadId");
  if (!upload_id) return Err(TarnwickError::storage("S3 multipart start returned no UploadId"));

  Result<void> uploaded = upload_parts(full, *upload_id, data);
  if (uploaded) return {};
  const Result<HttpResponse> aborted =
      do_request({.method = "DELETE", .full_key = full, .query = {{"uploadId", *upload_id}}});
  if (!aborted) {
    std::fprintf(stderr,
                 "[Tarnwick] could not abort the multipart upload of                          "
                 "%s: %s. Its parts are still in the bucket,                          "
                 "invisible to a listing and still billed.\n",
                 full.c_str(), aborted.error().display().c_str());
  }
  return uploaded;
}

Result<void> S3Storage::upload_parts(const std::string& full, const std::string& upload_id,
                                     ByteSpan data) {
  const std::uint64_t part_size = multipart_part_size(data.size());
  std::string completion = "<CompleteMultipartUpload>";
  std::uint64_t number = 1;
  for (std::uint64_t at = 0; at < data.size(); at += part_size, ++number) {
    const ByteSpan part = data.subspan(at, std::min<std::uint64_t>(part_size, data.size() - at));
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

  const ByteSpan document(reinterpret_cast<const std::uint8_t*>(completion.data()),
                          completion.size());
  TRY(const HttpResponse completed, do_request({.method = "POST",
                                                .full_key = full,
                                                .body = document,
                                                .query = {{"uploadId", upload_id}},
                                                .body_failure = "S3 multipart complete: "}));
  const std::string_view text = text_of(completed.body);
  if (text.find("<Error>") != std::string_view::npos) {
    const std::string code = first_xml_value(text, "Code").value_or("unknown");
    return Err(TarnwickError::storage("S3 refused to complete the multipart upload of " + full +
                                      ": " + code));
  }
  // An answer that is not the result document (an empty or foreign body)
  // does not say the object exists.
  if (text.find("<CompleteMultipartUploadResult") == std::string_view::npos) {
    return Err(TarnwickError::storage(
        "S3 multipart complete: the answer is not a CompleteMultipartUploadResult document"));
  }
  return {};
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
