// A pack file as the store hands it over: any bytes. The header and the
// descriptor are read the way loads and restores read them (two ranged
// reads through a store), then every record's payload is looked up in the
// bytes. A descriptor that reads must also write and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/manifest_json.h"
#include "format/pack.h"
#include "fuzz_check.h"
#include "state/pack_io.h"
#include "storage/memory_storage.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan pack(data, size);
  const std::string key = "snapshots/00000000-0000-4000-8000-000000000000/rank_0.pack";
  MemoryStorage storage;
  if (!storage.put(key, pack)) return 0;
  const Result<PackDescriptor> read = read_pack_descriptor(storage, key);
  if (!read) return 0;

  for (const TensorEntry& entry : read->rank.tensors) {
    const std::optional<ByteSpan> payload = payload_in(pack, entry);
    if (!payload) continue;
    FUZZ_CHECK(payload->size() == entry.compressed_size);
    FUZZ_CHECK(payload->data() >= pack.data() &&
               payload->data() + payload->size() <= pack.data() + pack.size());
  }

  const Result<std::string> written = pack_descriptor_to_json(*read);
  FUZZ_CHECK(written.has_value());
  const Result<PackDescriptor> again = pack_descriptor_from_json(span_of(*written));
  FUZZ_CHECK(again.has_value());
  const Result<std::string> rewritten = pack_descriptor_to_json(*again);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
