/*
 * Builds and reads the byte form of a rank's pack. lay_out_pack gives each record its offset,
 * recomputes the rank's totals and counts, and writes the 32-byte header around the descriptor's
 * JSON; build_pack first takes compressed sizes from the caller's payload views. parts joins
 * header, payloads and descriptor for writing. On reading, parse_pack_header recovers the
 * descriptor's range and payload_in bounds-checks one record's payload. The key helpers derive a
 * snapshot's storage paths from its id.
 */
#include "format/pack.h"

#include <cstring>

#include "format/manifest_json.h"

namespace tarnwick {
namespace {

constexpr char kMagic[8] = {'T', 'A', 'R', 'N', 'P', 'A', 'C', 'K'};
// Written as 64 bits, but parse_pack_header compares only the low 32.
constexpr std::uint64_t kVersion = 1;

void store_le64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Folds bytes little-endian from the highest byte down; with bytes 2, {0x01, 0x02} gives 0x0201.
std::uint64_t load_le(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

}  // namespace

std::string snapshot_directory(const Uuid& id) { return "snapshots/" + id.to_string(); }

std::string pack_key(std::string_view directory, std::uint32_t rank) {
  return std::string(directory) + "/rank_" + std::to_string(rank) + ".pack";
}

std::string pack_key(const Uuid& id, std::uint32_t rank) { return pack_key(snapshot_directory(id), rank); }

std::string snapshot_record_key(const Uuid& id) { return snapshot_directory(id) + "/snapshot.json"; }

std::vector<ByteSpan> BuiltPack::parts() const {
  std::vector<ByteSpan> parts;
  // One part for the header, one per stored payload and one for the descriptor.
  parts.reserve(payloads.size() + 2);
  parts.emplace_back(header);
  parts.insert(parts.end(), payloads.begin(), payloads.end());
  parts.push_back(descriptor_bytes());
  return parts;
}

Result<PackLayout> lay_out_pack(std::string key, PackDescriptor descriptor) {
  RankEntry& rank = descriptor.rank;
  rank.pack_file = std::move(key);
  // Reset because the loop only adds onto them.
  rank.total_compressed = rank.total_raw = 0;
  rank.skipped_count = rank.delta_count = rank.full_count = 0;
  // Payloads follow the header back to back; payloads of 100 and 50 bytes get offsets 32 and 132,
  // leaving offset at 182, where the descriptor goes.
  std::uint64_t offset = kPackHeaderSize;
  for (TensorEntry& tensor : rank.tensors) {
    // The raw total counts every record, skipped and alias ones included.
    rank.total_raw += tensor.raw_size;
    if (!has_payload(tensor.storage)) {
      tensor.offset = 0;
      tensor.compressed_size = 0;
      ++rank.skipped_count;
      continue;
    }
    // Any record with a payload that is not Full counts as a delta.
    ++(tensor.storage == TensorStorage::Full ? rank.full_count : rank.delta_count);
    tensor.offset = offset;
    offset += tensor.compressed_size;
    rank.total_compressed += tensor.compressed_size;
  }
  PackLayout layout;
  // Serialized only after the loop, so the JSON carries the final offsets and its length can go
  // into the header.
  TRY(layout.descriptor_json, pack_descriptor_to_json(descriptor));
  std::memcpy(layout.header.data(), kMagic, sizeof kMagic);
  store_le64(layout.header.data() + 8, kVersion);
  // After the loop, offset is the header plus all payload bytes: where the descriptor starts.
  store_le64(layout.header.data() + 16, offset);
  store_le64(layout.header.data() + 24, layout.descriptor_json.size());
  layout.descriptor = std::move(descriptor);
  return layout;
}

Result<BuiltPack> build_pack(std::string key, PackDescriptor descriptor, std::span<const ByteSpan> payloads) {
  std::vector<TensorEntry>& records = descriptor.rank.tensors;
  if (payloads.size() != records.size()) {
    return Err(TarnwickError::storage(key + ": " + std::to_string(payloads.size()) + " payloads for " +
                                      std::to_string(records.size()) + " tensor records"));
  }
  BuiltPack pack;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Views given for records without a payload are dropped, so payloads lines up with the offsets
    // lay_out_pack assigns.
    if (!has_payload(records[i].storage)) continue;
    records[i].compressed_size = payloads[i].size();
    pack.payloads.push_back(payloads[i]);
  }
  TRY(PackLayout layout, lay_out_pack(std::move(key), std::move(descriptor)));
  // Fills the PackLayout base and keeps the payloads already collected.
  static_cast<PackLayout&>(pack) = std::move(layout);
  return pack;
}

std::optional<DescriptorRange> parse_pack_header(ByteSpan header) {
  if (header.size() < kPackHeaderSize || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0 ||
      load_le(header.data() + 8, 4) != kVersion) {
    return std::nullopt;
  }
  const DescriptorRange range{.offset = load_le(header.data() + 16, 8),
                              .length = load_le(header.data() + 24, 8)};
  // A descriptor inside the header, or one that ends past 2^64, cannot
  // have been written by anyone: the header itself is damaged.
  if (range.offset < kPackHeaderSize || range.length > UINT64_MAX - range.offset) return std::nullopt;
  return range;
}

std::optional<ByteSpan> payload_in(ByteSpan pack, const TensorEntry& entry) {
  // The first test keeps the subtraction from wrapping, and the subtraction avoids overflowing
  // offset + size: offset 10, size 20 in a 25-byte pack fails since 20 > 15.
  if (entry.offset > pack.size() || entry.compressed_size > pack.size() - entry.offset) return std::nullopt;
  return pack.subspan(entry.offset, entry.compressed_size);
}

// Ranks stay empty for the caller; finalized is the caller's, since the descriptor does not carry
// it.
Snapshot snapshot_of(const PackDescriptor& descriptor, bool finalized) {
  return Snapshot{.id = descriptor.snapshot_id,
                  .step = descriptor.step,
                  .created_at = descriptor.created_at,
                  .ranks = {},
                  .base_snapshot_id = descriptor.base_snapshot_id,
                  .metadata = descriptor.metadata,
                  .compression = descriptor.compression,
                  .finalized = finalized,
                  .world_size = descriptor.world_size};
}

}  // namespace tarnwick
