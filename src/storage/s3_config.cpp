/*
 * Trims every leading and trailing "/" from the prefix and adds one: "//snap/a//" gives "snap/a/",
 * and "///" gives "".
 */
#include "storage/s3_config.h"

namespace tarnwick {

std::string S3Config::normalized_prefix() const {
  const std::size_t first = prefix.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = prefix.find_last_not_of('/');
  return prefix.substr(first, last - first + 1) + "/";
}

}  // namespace tarnwick
