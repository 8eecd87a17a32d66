#pragma once
// The storage interface over the S3 REST protocol, for the bucket mirror:
// the remote syncer and restore use it, the coordinator never does. Every
// request is signed (storage/s3_signing.h) and tried up to three times when
// it fails in a way that may pass (no answer, 429, 5xx), pausing 200 ms and
// then 400 ms; the decision reads the status and the S3 error code, never
// the text of an error. A request that is not idempotent (starting a
// multipart upload) is sent again only when the answer says it was refused.
// Objects above the multipart threshold go up in parts; a completion whose
// answer was lost is confirmed by the object's size. Listings page through
// ListObjectsV2.
//
// Errors quote the S3 error code and message, never the whole answer. A
// 404 that is not about a missing key (NoSuchBucket, NoSuchUpload) names
// the bucket and is a Storage backend error.
//
// Store keys are the full object keys with the normalized prefix removed.
// A missing object is Checkpoint not found with the store key.
//
// An answer is taken only when it is whole and what was asked for: a body
// cut short (the connection reset, or closed before Content-Length was
// reached) fails its attempt, and a ranged read checks that the answer
// covers exactly the bytes asked for.
//
// The secret key goes into signatures only: no error text, log line or
// anything else this backend produces contains it.
//
// No mutable state of its own: any number of threads may use one at once,
// sharing the client's connections. One operation is sequential.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/http.h"
#include "storage/s3_config.h"
#include "storage/storage.h"

namespace tarnwick {

// The size of each part of a multipart upload of an object of this size
// (the last part holds the remainder): 16 MiB, or more for objects so
// large that 16 MiB parts would exceed the 9984-part ceiling.
std::uint64_t multipart_part_size(std::uint64_t object_size);

// Whether an error answer is worth sending the request again for, from
// its status and S3 error code: 429, 5xx, or a code that says so.
bool is_retryable(long status, std::string_view code);

// Whether an error answer says the request was not carried out at all, so
// that even a request that is not idempotent may be sent again.
bool was_refused(long status, std::string_view code);

class S3Storage : public StorageBackend {
 public:
  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kFirstRetryDelay{200};

  S3Storage(S3Config config, std::shared_ptr<HttpClient> agent);

  // One PUT up to the multipart threshold, a multipart upload above it.
  Result<void> put(std::string_view key, ByteSpan data) override;
  // Objects over 8 MiB are read from source a chunk at a time: hashed in a
  // first pass, then sent as they are read (or part by part above the
  // multipart threshold).
  Result<void> put_from(std::string_view key, StorageBackend& source) override;
  Result<ReusedBytes> get(std::string_view key) override;
  // At most length bytes from offset. A range starting at or after the end
  // of the object is an error (S3 answers 416), not an empty result.
  Result<ReusedBytes> get_range(std::string_view key, std::uint64_t offset,
                          std::uint64_t length) override;
  Result<bool> exists(std::string_view key) override;
  // From a HEAD request.
  Result<std::uint64_t> size(std::string_view key) override;
  Result<void> remove(std::string_view key) override;
  // Store keys in the order the bucket lists them; keys that do not start
  // with the normalized prefix are returned whole.
  Result<std::vector<std::string>> list(std::string_view prefix) override;
  void set_interrupted(bool on) override { agent_->set_interrupted(on); }
  void set_stall_limit(std::chrono::milliseconds limit) override { agent_->set_stall_limit(limit); }

 protected:
  // The pause before a retry; tests replace it to see the schedule.
  virtual void pause(std::chrono::milliseconds delay);

 private:
  struct Request;
  struct Failure;
  std::expected<HttpResponse, Failure> send(const Request& request);
  Result<HttpResponse> do_request(const Request& request);
  Failure answer_failure(std::string_view full_key, const HttpResponse& response) const;
  // The object's Content-Length; none when the answer gives none.
  Result<std::optional<std::uint64_t>> size_of(const std::string& full_key);
  Result<void> complete_upload(const std::string& full_key, const std::string& upload_id,
                               const std::string& document, std::uint64_t size);
  // The bytes [at, at + length) of an object being uploaded in parts,
  // valid until the next call.
  using PartSource = std::function<Result<ByteSpan>(std::uint64_t at, std::uint64_t length)>;
  Result<void> put_multipart(const std::string& full_key, std::uint64_t size, const PartSource& part_at);
  Result<void> upload_parts(const std::string& full_key, const std::string& upload_id, std::uint64_t size,
                            const PartSource& part_at);
  std::string full_key(std::string_view key) const;

  S3Config config_;
  std::string prefix_;  // config_.normalized_prefix()
  std::shared_ptr<HttpClient> agent_;
};

}  // namespace tarnwick
