// manifest.json as a store or a bucket hands it over: any bytes. Reading
// must fail with an error or give a manifest that can be written and read
// again; a manifest accepted once and then unwritable would stop every
// later save of the store.

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/manifest_json.h"
#include "fuzz_check.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Result<Manifest> read = manifest_from_json(ByteSpan(data, size));
  if (!read) return 0;
  const Result<std::string> written = manifest_to_json(*read);
  FUZZ_CHECK(written.has_value());
  const Result<Manifest> again = manifest_from_json(span_of(*written));
  FUZZ_CHECK(again.has_value());
  const Result<std::string> rewritten = manifest_to_json(*again);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
