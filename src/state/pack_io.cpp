#include "state/pack_io.h"

#include <string>
#include <vector>

#include "format/manifest_json.h"

namespace tarnwick {

Result<void> write_pack(StorageBackend& storage, const BuiltPack& pack) {
  const std::vector<ByteSpan> parts = pack.parts();
  return storage.put_parts(pack.key(), parts);
}

Result<PackDescriptor> read_pack_descriptor(StorageBackend& storage, std::string_view key) {
  const std::string name(key);
  TRY(const ReusedBytes header, storage.get_range(key, 0, kPackHeaderSize));
  const std::optional<DescriptorRange> range = parse_pack_header(header);
  if (!range) return Err(TarnwickError::storage(name + " has no pack header"));
  TRY(const ReusedBytes descriptor, storage.get_range(key, range->offset, range->length));
  if (descriptor.size() != range->length) {
    return Err(TarnwickError::storage(name + " is truncated: the rank that wrote it did not finish"));
  }
  auto parsed = pack_descriptor_from_json(descriptor);
  if (!parsed && parsed.error().kind() == TarnwickError::Kind::Serialization) {
    return Err(TarnwickError::serialization(name + ": " + parsed.error().text()));
  }
  return parsed;
}

Result<PackDescriptor> check_pack(StorageBackend& storage, std::string_view key, const Uuid& expected) {
  TRY(PackDescriptor descriptor, read_pack_descriptor(storage, key));
  if (descriptor.snapshot_id != expected) {
    return Err(TarnwickError::storage(std::string(key) + " belongs to snapshot " +
                                      descriptor.snapshot_id.to_string() + ", not " + expected.to_string()));
  }
  return descriptor;
}

}  // namespace tarnwick
