/*
 * Writes whole packs to a store and reads back only their header and descriptor, never the
 * payloads. read_descriptor_bytes does two ranged reads and records the first layout fault instead
 * of failing. read_pack_descriptor turns that fault into an error, and check_pack adds a snapshot
 * check on top. pack_damage words the same faults, or a readable descriptor naming another
 * snapshot or rank, as a description of the damage.
 */
#include "state/pack_io.h"

#include <string>
#include <vector>

#include "format/manifest_json.h"

namespace tarnwick {
namespace {

// A pack's descriptor bytes, or the first reason its layout gives none.
struct DescriptorBytes {
  enum class Fault { None, ShortHeader, NoHeader, Truncated };
  Fault fault = Fault::None;
  std::size_t header_size = 0;  // bytes of the header that came back
  DescriptorRange range;        // where the header says the descriptor is
  ReusedBytes bytes;            // the descriptor, when fault is None
};

// Storage errors come back as errors, but layout problems come back as a fault so that
// read_pack_descriptor and pack_damage can word them differently. The second read happens only
// when the header parsed.
Result<DescriptorBytes> read_descriptor_bytes(StorageBackend& storage, std::string_view key) {
  DescriptorBytes read;
  TRY(const ReusedBytes header, storage.get_range(key, 0, kPackHeaderSize));
  read.header_size = header.size();
  const std::optional<DescriptorRange> range = parse_pack_header(header);
  if (!range) {
    // A header that does not parse is split into two cases: fewer bytes than a header came back,
    // or enough bytes came back but they are not a header.
    read.fault = header.size() < kPackHeaderSize ? DescriptorBytes::Fault::ShortHeader
                                                 : DescriptorBytes::Fault::NoHeader;
    return read;
  }
  read.range = *range;
  TRY(read.bytes, storage.get_range(key, range->offset, range->length));
  // Fewer bytes than the header promised, zero included, mark the pack truncated; pack_damage
  // later calls the empty case missing and the partial one incomplete.
  if (read.bytes.size() != range->length) read.fault = DescriptorBytes::Fault::Truncated;
  return read;
}

}  // namespace

Result<void> write_pack(StorageBackend& storage, const BuiltPack& pack) {
  const std::vector<ByteSpan> parts = pack.parts();
  return storage.put_parts(pack.key(), parts);
}

Result<PackDescriptor> read_pack_descriptor(StorageBackend& storage, std::string_view key) {
  const std::string name(key);
  TRY(const DescriptorBytes read, read_descriptor_bytes(storage, key));
  switch (read.fault) {
    case DescriptorBytes::Fault::ShortHeader:
    case DescriptorBytes::Fault::NoHeader:
      return Err(TarnwickError::storage(name + " has no pack header"));
    case DescriptorBytes::Fault::Truncated:
      return Err(TarnwickError::storage(name + " is truncated: the rank that wrote it did not finish"));
    case DescriptorBytes::Fault::None:
      break;
  }
  auto parsed = pack_descriptor_from_json(read.bytes);
  // Only serialization errors get the key as a prefix; any other error from the reader is returned
  // as it is.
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

std::optional<TarnwickError> pack_damage(StorageBackend& storage, std::string_view key, const Uuid& id,
                                         std::uint32_t rank) {
  const Result<DescriptorBytes> read = read_descriptor_bytes(storage, key);
  // A storage error while reading the pack gives no damage report here, because the caller's own
  // failure already carries it.
  if (!read) return std::nullopt;
  std::string damage;
  switch (read->fault) {
    case DescriptorBytes::Fault::ShortHeader:
      damage = "it is cut short to " + std::to_string(read->header_size) +
               " bytes, less than a pack header";
      break;
    case DescriptorBytes::Fault::NoHeader:
      damage = "it does not start with a pack header";
      break;
    case DescriptorBytes::Fault::Truncated:
      // For example, a header that puts the descriptor at offset 1000 with length 200 reads "bytes
      // 1000..1200".
      damage = "it is cut short: its descriptor, which its header puts at bytes " +
               std::to_string(read->range.offset) + ".." +
               std::to_string(read->range.offset + read->range.length) + ", is " +
               (read->bytes.empty() ? "missing" : "incomplete");
      break;
    case DescriptorBytes::Fault::None: {
      const Result<PackDescriptor> descriptor = pack_descriptor_from_json(read->bytes);
      if (!descriptor) {
        damage = "its descriptor cannot be read (" + descriptor.error().display() + ")";
      } else if (descriptor->snapshot_id != id) {
        damage = "it holds the payloads of snapshot " + descriptor->snapshot_id.to_string() +
                 " (step " + std::to_string(descriptor->step) + "), put in its place";
      } else if (descriptor->rank.rank != rank) {
        damage = "it holds the payloads of rank " + std::to_string(descriptor->rank.rank) +
                 ", put in its place";
      } else {
        return std::nullopt;
      }
      break;
    }
  }
  return TarnwickError::integrity_check(std::string(key) + " to be the pack of snapshot " +
                                            id.to_string() + " rank " + std::to_string(rank),
                                        "a damaged pack: " + damage);
}

}  // namespace tarnwick
