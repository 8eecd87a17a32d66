// Answers of an S3 endpoint (listings, errors, multipart start and
// completion), any bytes: the values the backend takes out of them, with
// the tags it asks for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "storage/s3_xml.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kTags[] = {
      "Key", "NextContinuationToken", "IsTruncated", "Code", "Message", "UploadId", "ETag"};
  for (const std::string_view tag : kTags) {
    const std::vector<std::string> values = extract_xml_values(xml, tag);
    std::size_t total = 0;
    for (const std::string& value : values) total += value.size();
    // Every reference is longer than what it decodes to, and values do
    // not overlap.
    FUZZ_CHECK(total <= size);
    const std::optional<std::string> first = first_xml_value(xml, tag);
    FUZZ_CHECK(first.has_value() == !values.empty());
    FUZZ_CHECK(!first || *first == values.front());
  }
  const std::string text = xml_unescape(xml);
  FUZZ_CHECK(text.size() <= size);
  FUZZ_CHECK(xml.find('&') != std::string_view::npos || text == xml);
  return 0;
}
