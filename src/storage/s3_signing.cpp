// Signing one S3 request:
//  1. amz_date and date from one reading of the UTC clock.
//  2. Canonical URI: "/" + bucket + "/" + encoded key in path style, "/" +
//     encoded key in virtual-hosted style (slashes of the key kept).
//  3. Canonical query: the pairs sorted and encoded (canonical_query); the
//     URL carries exactly this text, so what is sent is what was signed.
//  4. Host from the URL, lower-cased, port kept.
//  5. Signed headers: content-length (with a body), host,
//     x-amz-content-sha256, x-amz-date.
//  6. Canonical request, string to sign over the scope
//     date/region/s3/aws4_request, the key derived from the secret, and
//     the signature, as AWS publishes them.

#include "storage/s3_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

namespace tarnwick {
namespace {

ByteSpan as_bytes(std::string_view text) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Formats the whole seconds of now as UTC. strftime returns 0 when the text would not fit in 32
// bytes, which yields an empty string, though both formats used here need at most 16.
std::string utc_format(std::chrono::system_clock::time_point now, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string default_endpoint(std::string_view region) {
  return "https://s3." + std::string(region) + ".amazonaws.com";
}

std::string host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return lower(rest);
}

}  // namespace

// Writes each byte as two lower-case digits, high nibble first: bytes 0x0f, 0xa0 give "0fa0".
std::string hex_lower(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Hashes the whole buffer in one EVP_Digest call and returns its SHA-256 as lower-case hex, the
// form that the payload hash and the string to sign carry.
std::string sha256_hex(ByteSpan data) {
  Sha256 digest{};
  unsigned int length = 0;
  // Cannot fail for SHA-256 over memory short of an allocation failure
  // inside OpenSSL, which would leave the digest zero and the server
  // refusing the request.
  (void)EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex_lower(digest);
}

std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// Failures inside OpenSSL leave a wrong digest, which the server refuses,
// as with sha256_hex.
Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ != nullptr) (void)EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::update(ByteSpan data) {
  if (context_ != nullptr) (void)EVP_DigestUpdate(context_, data.data(), data.size());
}

// Finalises the context over everything passed to update. With no context, the zero-initialised
// digest is what gets encoded.
std::string Sha256Stream::hex() {
  Sha256 digest{};
  unsigned int length = 0;
  if (context_ != nullptr) (void)EVP_DigestFinal_ex(context_, digest.data(), &length);
  return hex_lower(digest);
}

// An empty key still passes HMAC a pointer, to kNoKey, with length 0, because an empty span's
// data() may be null.
Sha256 hmac_sha256(ByteSpan key, ByteSpan data) {
  static const std::uint8_t kNoKey = 0;
  Sha256 mac{};
  unsigned int length = 0;
  (void)HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
             data.data(), data.size(), mac.data(), &length);
  return mac;
}

// Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~" with upper-case hex, one escape per
// byte, so a multi-byte UTF-8 letter becomes several escapes. "a b/c" gives "a%20b/c" for a key
// path and "a%20b%2Fc" when encode_slash is set, as for query names and values.
std::string uri_encode(std::string_view bytes, bool encode_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved || (b == '/' && !encode_slash)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 15]);
    }
  }
  return out;
}

// Sorts the raw pairs before encoding and writes "=" even for an empty value:
// ("uploads",""),("a","2") gives "a=2&uploads=". An empty query gives an empty string.
std::string canonical_query(NameValues query) {
  // By value after name: a query that repeats a name is only accepted when
  // its pairs are signed in the order the server sorts them.
  std::stable_sort(query.begin(), query.end());
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += uri_encode(name, true);
    out.push_back('=');
    out += uri_encode(value, true);
  }
  return out;
}

// Lower-cases header names but keeps values as given, then sorts by name alone with a stable sort
// that leaves repeated names in input order. Each header line ends in a newline, so the header
// block is followed by an empty line before the signed-header list and the payload hash.
CanonicalRequest canonical_request(std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query, const NameValues& headers,
                                   std::string_view payload_hash) {
  NameValues sorted;
  sorted.reserve(headers.size());
  for (const auto& [name, value] : headers) sorted.emplace_back(lower(name), value);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalRequest request;
  std::string canonical_headers;
  for (const auto& [name, value] : sorted) {
    canonical_headers += name + ":" + value + "\n";
    if (!request.signed_headers.empty()) request.signed_headers.push_back(';');
    request.signed_headers += name;
  }
  request.text = std::string(method) + "\n" + std::string(canonical_uri) + "\n" +
                 std::string(canonical_query) + "\n" + canonical_headers + "\n" +
                 request.signed_headers + "\n" + std::string(payload_hash);
  return request;
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope,
                           std::string_view canonical_request) {
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + std::string(scope) + "\n" +
         sha256_hex(canonical_request);
}

// Chains four HMACs, each keyed by the previous result: the secret with "AWS4" in front keys the
// date, then region, service and the fixed "aws4_request" are mixed in turn.
Sha256 signing_key(std::string_view secret_key, std::string_view date, std::string_view region,
                   std::string_view service) {
  const std::string first = "AWS4" + std::string(secret_key);
  const Sha256 k_date = hmac_sha256(as_bytes(first), as_bytes(date));
  const Sha256 k_region = hmac_sha256(k_date, as_bytes(region));
  const Sha256 k_service = hmac_sha256(k_region, as_bytes(service));
  return hmac_sha256(k_service, as_bytes("aws4_request"));
}

SignedRequest sign_request(const S3Config& config, std::string_view method, std::string_view key,
                           std::string_view payload_hash, const NameValues& query,
                           std::optional<std::uint64_t> content_length) {
  return sign_request_at(std::chrono::system_clock::now(), config, method, key, payload_hash, query,
                         content_length);
}

// Both date strings come from one clock reading, so the scope date always matches the day in
// x-amz-date, even across midnight.
SignedRequest sign_request_at(std::chrono::system_clock::time_point now, const S3Config& config,
                              std::string_view method, std::string_view key,
                              std::string_view payload_hash, const NameValues& query,
                              std::optional<std::uint64_t> content_length) {
  const std::string amz_date = utc_format(now, "%Y%m%dT%H%M%SZ");
  const std::string date = utc_format(now, "%Y%m%d");
  // Slashes in the key stay literal so the URI keeps its path segments, and the same encoded key
  // goes into both the canonical URI and the URL.
  const std::string encoded_key = uri_encode(key, false);
  const std::string canonical_uri =
      config.path_style ? "/" + config.bucket + "/" + encoded_key : "/" + encoded_key;
  const std::string query_text = canonical_query(query);

  const std::string base =
      strip_trailing_slashes(config.endpoint ? *config.endpoint : default_endpoint(config.region));
  SignedRequest signed_request;
  if (config.path_style) {
    signed_request.url = base + "/" + config.bucket + "/" + encoded_key;
  } else {
    const std::size_t scheme = base.find("://");
    const std::string scheme_part = scheme == std::string::npos ? "" : base.substr(0, scheme + 3);
    const std::string rest = scheme == std::string::npos ? base : base.substr(scheme + 3);
    signed_request.url = scheme_part + config.bucket + "." + rest + "/" + encoded_key;
  }
  if (!query_text.empty()) signed_request.url += "?" + query_text;
  // The host header is read back from the finished URL, so the signed host is the one the request
  // is sent to, port included.
  signed_request.host = host_of(signed_request.url);

  NameValues headers = {{"host", signed_request.host},
                        {"x-amz-content-sha256", std::string(payload_hash)},
                        {"x-amz-date", amz_date}};
  // Content-length is signed only when given. canonical_request sorts these headers, so the order
  // written here does not matter.
  if (content_length) headers.emplace_back("content-length", std::to_string(*content_length));
  const CanonicalRequest canonical =
      canonical_request(method, canonical_uri, query_text, headers, payload_hash);
  const std::string scope = date + "/" + config.region + "/s3/aws4_request";
  const Sha256 key_bytes = signing_key(config.secret_key, date, config.region, "s3");
  const std::string signature =
      hex_lower(hmac_sha256(key_bytes, as_bytes(string_to_sign(amz_date, scope, canonical.text))));

  // The returned headers carry the signature, payload hash and date; host and content-length are
  // signed but left out of this list.
  signed_request.headers = {
      {"Authorization", "AWS4-HMAC-SHA256 Credential=" + config.access_key + "/" + scope +
                            ", SignedHeaders=" + canonical.signed_headers +
                            ", Signature=" + signature},
      {"x-amz-content-sha256", std::string(payload_hash)},
      {"x-amz-date", amz_date},
  };
  return signed_request;
}

}  // namespace tarnwick
