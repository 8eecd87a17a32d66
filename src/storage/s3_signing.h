#pragma once
// AWS Signature Version 4 for the S3 backend: the canonical request, the
// string to sign, the key derivation and the Authorization header of every
// request, computed here from the configured keys. Pure functions apart
// from reading the UTC clock; reentrant, so any thread may sign at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/bytes.h"
#include "storage/s3_config.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tarnwick {

using NameValues = std::vector<std::pair<std::string, std::string>>;
using Sha256 = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteSpan data);
std::string sha256_hex(std::string_view text);
Sha256 hmac_sha256(ByteSpan key, ByteSpan data);

// SHA-256 of bytes that arrive in pieces, as 64 lower-case hexadecimal
// digits.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(ByteSpan data);
  std::string hex();

 private:
  ::evp_md_ctx_st* context_;
};
std::string hex_lower(ByteSpan bytes);

// Letters, digits and "-._~" are kept, "/" too unless encode_slash; every
// other byte becomes "%XX" with upper-case digits, each byte of a multi-byte
// UTF-8 character on its own.
std::string uri_encode(std::string_view bytes, bool encode_slash);

// name=value pairs, both encoded with "/" encoded too, sorted by the raw
// name and then by the raw value, joined with "&". A pair with an empty
// value still yields "name=".
std::string canonical_query(NameValues query);

struct CanonicalRequest {
  std::string text;
  std::string signed_headers;  // the lower-cased names joined with ";"
};

// headers are signed as given apart from their names, which are
// lower-cased and sorted (stable); values are used exactly as they are.
CanonicalRequest canonical_request(std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query, const NameValues& headers,
                                   std::string_view payload_hash);

// scope is date/region/service/aws4_request.
std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request);

Sha256 signing_key(std::string_view secret_key, std::string_view date, std::string_view region,
                   std::string_view service);

// What a request must carry to be accepted as signed.
struct SignedRequest {
  std::string url;  // with the query string, exactly the canonical query
  // Exactly three, in this order: Authorization, x-amz-content-sha256,
  // x-amz-date.
  NameValues headers;
  // The Host header that was signed (lower-cased, with the endpoint's port
  // if it names one); the request must send exactly this.
  std::string host;
};

// Signs a request for the full object key (empty for the bucket itself).
// payload_hash is sha256_hex of the body (of nothing when there is none);
// content_length is present exactly when the request carries a body.
SignedRequest sign_request(const S3Config& config, std::string_view method, std::string_view key,
                           std::string_view payload_hash, const NameValues& query,
                           std::optional<std::uint64_t> content_length);

// The same at a given instant instead of now.
SignedRequest sign_request_at(std::chrono::system_clock::time_point now, const S3Config& config,
                              std::string_view method, std::string_view key,
                              std::string_view payload_hash, const NameValues& query,
                              std::optional<std::uint64_t> content_length);

}  // namespace tarnwick
