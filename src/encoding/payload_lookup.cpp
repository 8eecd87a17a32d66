#include "encoding/payload_lookup.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace tarnwick {
namespace {

// Whether [offset, offset + size) can lie inside any object: a damaged
// record must fall back to its filename, not ask the store for a range no
// file offset can express.
bool addressable(std::uint64_t offset, std::uint64_t size) {
  constexpr std::uint64_t kLargestObject = std::numeric_limits<std::int64_t>::max();
  return size <= kLargestObject && offset <= kLargestObject - size;
}

}  // namespace

Result<RangeRead> read_payload(const TensorEntry& entry, const std::optional<std::string>& pack_file,
                               StorageBackend& storage) {
  if (pack_file && addressable(entry.offset, entry.compressed_size)) {
    TRY(RangeRead range, storage.read_range(*pack_file, entry.offset, entry.compressed_size));
    if (range.size == entry.compressed_size) return range;
  }
  if (!entry.filename) {
    return Err(TarnwickError::checkpoint_not_found("No filename for tensor '" + entry.name + "'"));
  }
  TRY(ReusedBytes object, storage.get(*entry.filename));
  if (entry.compressed_size != 0 && entry.compressed_size <= object.size()) {
    object.resize(entry.compressed_size);
  }
  const std::size_t size = object.size();
  return RangeRead{std::move(object), 0, size};
}

}  // namespace tarnwick
