// The payload decoder: one tensor record loaded as the load path loads it
// (decompressed frame by frame, a delta unshuffled and XOR-ed into its base,
// narrower bytes cast back), with the record chosen by the input.
//
// Input: a 20-byte header, then the record's payload, then the payload of
// its base (a Full record of the same name in the base snapshot).
//   0      bits 0-1: storage (0 Full, 1 DeltaXor, 2 Skipped, 3 Full),
//          bit 2: shuffled, bit 3: zstd (else none), bit 4: quant_scale set
//   1      stored dtype, an index into kDTypes
//   2      original dtype, an index into kDTypes; past its end: none
//   3      unused
//   4..7   quant_scale (float, little-endian)
//   8..11  raw_size
//   12..15 the base's raw_size
//   16..19 the payload's length (the rest of the input at most)
// Inputs with a raw_size above kMaxRaw are passed over: the buffers are
// sized by the record before any byte is decoded, and a fuzzer drawing
// sizes at random would spend its time clearing megabytes. The largest
// buffer (fp8 cast back to float64) stays far below 2 GiB.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "encoding/load_pipeline.h"
#include "fuzz_check.h"
#include "storage/memory_storage.h"

using namespace tarnwick;

namespace {

// Streams of several frames need no large sizes: the seeds join small
// frames, which decode like the 4 MiB frames of a save.
constexpr std::uint32_t kMaxRaw = 1u << 18;
constexpr std::size_t kHeader = 20;

constexpr std::string_view kDTypes[] = {
    "float32", "bfloat16", "float16", "float64",  "float8_e4m3fn", "float8_e5m2",
    "int8",    "uint8",    "int32",   "int64",    "bool",          "complex64",
    "int16",   "float8_e4m3fnuz",     "",         "x"};
constexpr std::size_t kDTypeCount = std::size(kDTypes);

std::uint32_t load_u32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view dtype = kDTypes[data[1] % kDTypeCount];
  const std::size_t original = data[2];
  float scale = 0;
  std::memcpy(&scale, data + 4, sizeof scale);
  const std::uint64_t raw_size = load_u32(data + 8);
  const std::uint64_t base_raw_size = load_u32(data + 12);
  if (raw_size > kMaxRaw || base_raw_size > kMaxRaw) return 0;
  const ByteSpan rest(data + kHeader, size - kHeader);
  const std::size_t payload_size = std::min<std::size_t>(load_u32(data + 16), rest.size());

  static const Uuid base_id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const std::string pack_key = "snapshots/p/rank_0.pack";
  const CompressionAlgo compression =
      flags & 8 ? CompressionAlgo::zstd(3) : CompressionAlgo::none();

  TensorEntry entry;
  entry.name = "t";
  entry.dtype = dtype;
  switch (flags & 3) {
    case 1: entry.storage = TensorStorage::DeltaXor; break;
    case 2: entry.storage = TensorStorage::Skipped; break;
    default: entry.storage = TensorStorage::Full; break;
  }
  entry.shuffled = (flags & 4) != 0;
  if (original < kDTypeCount) entry.original_dtype = std::string(kDTypes[original]);
  if (flags & 16) entry.quant_scale = scale;
  entry.offset = 0;
  entry.compressed_size = payload_size;
  entry.raw_size = raw_size;
  entry.hash_raw = std::string(32, '0');

  TensorEntry base;
  base.name = "t";
  base.dtype = dtype;
  base.offset = payload_size;
  base.compressed_size = rest.size() - payload_size;
  base.raw_size = base_raw_size;
  base.hash_raw = std::string(32, '0');

  MemoryStorage storage;
  if (!storage.put(pack_key, rest)) return 0;
  const BaseView view{.snapshot_id = base_id,
                      .entries = {{"t", base}},
                      .compression = compression,
                      .pack_file = pack_key};
  const LoadContext context{
      .base_snapshot_id = base_id,
      .compression = compression,
      .pack_file = pack_key,
      .base_view = &view,
      .lookup = [](const Uuid&, const std::string& name) -> Result<BaseRecord> {
        return Err(TarnwickError::checkpoint_not_found(name));
      },
      .storage = storage,
  };

  const Result<std::uint64_t> loaded = loaded_size(entry);
  if (!loaded) return 0;
  FUZZ_CHECK(*loaded <= std::uint64_t{8} * kMaxRaw);
  Bytes out(*loaded);
  const LoadTarget target{.record = &entry, .bytes = out};
  (void)load_in_pool(std::span(&target, 1), context);
  return 0;
}
