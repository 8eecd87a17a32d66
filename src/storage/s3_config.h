#pragma once
// The settings of one bucket mirror, filled by the constructor when a bucket
// is named and immutable afterwards. The keys are the user's, given at run
// time; nothing here may ever be printed (see s3_storage.h).

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

struct S3Config {
  std::string bucket = {};  // used verbatim, never percent-encoded
  std::string prefix = {};  // as the user gave it; see normalized_prefix
  std::string region = "us-east-1";
  std::string access_key = {};
  std::string secret_key = {};
  // A base URL (scheme, host, optional port); absent means the AWS
  // regional endpoint of region over HTTPS.
  std::optional<std::string> endpoint = {};
  // The largest object written with one PUT.
  std::uint64_t multipart_threshold = 4'294'967'296ULL;
  // A custom endpoint always uses path-style addressing: the constructor
  // sets this whenever endpoint is present.
  bool path_style = false;

  // prefix without leading and trailing "/", followed by one "/"; empty
  // when nothing else remains.
  std::string normalized_prefix() const;
};

}  // namespace tarnwick
