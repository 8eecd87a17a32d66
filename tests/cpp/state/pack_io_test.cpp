/*
 * Tests the pack format. build_pack lays out a 32-byte header, then the payloads back to back,
 * then a JSON descriptor, and it fills in each record's offset and sizes. write_pack stores the
 * header, the payloads and the descriptor as separate parts. check_pack, read_pack_descriptor and
 * pack_damage read the pack back and report what is wrong with it. As checked here, the header
 * holds "TARNPACK" at byte 0, version 1 at byte 8, the descriptor offset at byte 16 and the
 * descriptor length at byte 24; bytes 12-15 are ignored. MemoryStorage lets the tests damage
 * stored bytes directly.
 */
#include "state/pack_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "storage/memory_storage.h"

namespace tarnwick {
namespace {

using namespace std::chrono;

const Uuid kId = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kOther = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

// Makes a float32 record of raw_size bytes, so its shape is raw_size/4 elements. Only storages
// with a payload get a compressed hash, and an alias points at "a".
TensorEntry record(std::string name, TensorStorage storage, std::uint64_t raw_size) {
  TensorEntry t;
  t.name = std::move(name);
  t.shape = {raw_size / 4};
  t.dtype = "float32";
  t.storage = storage;
  t.raw_size = raw_size;
  t.hash_raw = std::string(32, 'a');
  if (has_payload(storage)) t.hash_compressed = std::string(32, 'b');
  if (storage == TensorStorage::Alias) t.alias_of = "a";
  return t;
}

// Sets every descriptor field to a value that is not its default, so the round-trip equality check
// covers each of them.
PackDescriptor descriptor_of(std::vector<TensorEntry> tensors) {
  PackDescriptor d;
  d.snapshot_id = kId;
  d.step = 7;
  d.created_at = Timestamp{sys_days{2025y / March / 1}} + 123456789ns;
  d.base_snapshot_id = kOther;
  d.metadata = {{"epoch", "1"}};
  d.compression = CompressionAlgo::zstd(-5);
  d.world_size = 4;
  d.rank.rank = 3;
  d.rank.tensors = std::move(tensors);
  return d;
}

// Reads the 8 bytes starting at position at as one 64-bit integer.
std::uint64_t le64(ByteSpan data, std::size_t at) {
  std::uint64_t value;
  std::memcpy(&value, data.data() + at, 8);
  return value;
}

TEST(Pack, KeysNameTheSnapshotDirectoryAndRank) {
  EXPECT_EQ(snapshot_directory(kId), "snapshots/67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The rank number is written in decimal with no padding.
  EXPECT_EQ(pack_key(kId, 12), "snapshots/67e55044-10b1-426f-9247-bb680e5fe0c8/rank_12.pack");
  EXPECT_EQ(pack_key("snapshots/x", 0), "snapshots/x/rank_0.pack");
}

TEST(Pack, RoundTripsPayloadsAndDescriptorWithoutJoiningThem) {
  const Bytes full(10, 0x11), delta(5, 0x22), stale(3, 0x33);
  const std::vector<TensorEntry> tensors = {
      record("a", TensorStorage::Full, 12), record("b", TensorStorage::Skipped, 8),
      record("c", TensorStorage::DeltaXor, 16), record("d", TensorStorage::Alias, 12)};
  // The alias's buffer is ignored: aliases take no space in the pack.
  const ByteSpan payloads[] = {full, {}, delta, stale};
  const std::string key = pack_key(kId, 3);
  // build_pack takes one payload span per record, in record order.
  auto built = build_pack(key, descriptor_of(tensors), payloads);
  ASSERT_TRUE(built.has_value()) << built.error().display();

  const RankEntry& rank = built->descriptor.rank;
  EXPECT_EQ(rank.pack_file, key);
  // Offsets worked through: "a" starts right after the 32-byte header, and "c" follows a's 10
  // bytes at 32+10=42. Skipped and alias records get offset 0 and no compressed size.
  EXPECT_EQ(rank.tensors[0].offset, 32u);
  EXPECT_EQ(rank.tensors[0].compressed_size, 10u);
  EXPECT_EQ(rank.tensors[1].offset, 0u);
  EXPECT_EQ(rank.tensors[2].offset, 42u);
  EXPECT_EQ(rank.tensors[2].compressed_size, 5u);
  EXPECT_EQ(rank.tensors[3].offset, 0u);
  EXPECT_EQ(rank.tensors[3].compressed_size, 0u);
  // total_compressed is 10+5=15, the payload bytes only. total_raw is 12+8+16+12=48, summed over
  // all four records whether or not they are stored.
  EXPECT_EQ(rank.total_compressed, 15u);
  EXPECT_EQ(rank.total_raw, 48u);
  // The count of 2 takes in both the skipped record and the alias.
  EXPECT_EQ(rank.skipped_count, 2u);
  EXPECT_EQ(rank.delta_count, 1u);
  EXPECT_EQ(rank.full_count, 1u);

  MemoryStorage storage;
  ASSERT_TRUE(write_pack(storage, *built).has_value());
  const std::vector<ByteSpan>& parts = storage.last_parts();
  // There are four parts: the header, the two payloads and the descriptor. The skipped record and
  // the alias add none.
  ASSERT_EQ(parts.size(), 4u);
  // The payload parts point at the callers' own buffers, so the payloads were never joined into
  // one buffer.
  EXPECT_EQ(parts[1].data(), full.data());
  EXPECT_EQ(parts[2].data(), delta.data());

  const ReusedBytes object = *storage.get(key);
  ASSERT_EQ(object.size(), 32 + 15 + built->descriptor_json.size());
  EXPECT_EQ(std::memcmp(object.data(), "TARNPACK", 8), 0);
  EXPECT_EQ(le64(object, 8), 1u);
  // The descriptor starts at 32+15=47 and is as long as the descriptor JSON.
  EXPECT_EQ(le64(object, 16), 47u);
  EXPECT_EQ(le64(object, 24), built->descriptor_json.size());

  // The store pads objects with zeros; readers go by the header.
  storage.object(key).resize(4096, 0);
  // check_pack is given the snapshot id the pack must belong to, and it reads the descriptor back
  // equal to the built one even from the padded 4096-byte object.
  const auto read = check_pack(storage, key, kId);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, built->descriptor);
  const ReusedBytes padded = *storage.get(key);
  // payload_in slices one record's bytes out of the object, using its offset and compressed_size.
  EXPECT_EQ(payload_in(padded, read->rank.tensors[0])->size(), 10u);
  EXPECT_TRUE(std::ranges::equal(*payload_in(padded, read->rank.tensors[2]), delta));
}

TEST(Pack, WithoutPayloadsTheDescriptorFollowsTheHeader) {
  for (const auto& tensors : {std::vector<TensorEntry>{},
                              std::vector{record("a", TensorStorage::Skipped, 8), record("b", TensorStorage::Alias, 8)}}) {
    // One empty span per record, because the payload count must match the record count.
    const std::vector<ByteSpan> payloads(tensors.size());
    auto built = build_pack(pack_key(kId, 0), descriptor_of(tensors), payloads);
    ASSERT_TRUE(built.has_value());
    MemoryStorage storage;
    ASSERT_TRUE(write_pack(storage, *built).has_value());
    const ReusedBytes object = *storage.get(built->key());
    // With no payload bytes, the descriptor offset equals the header size, 32.
    EXPECT_EQ(le64(object, 16), 32u);
    EXPECT_EQ(object.size(), 32 + built->descriptor_json.size());
    EXPECT_EQ(read_pack_descriptor(storage, built->key()), built->descriptor);
  }
}

TEST(Pack, RefusesAPayloadCountThatDiffersFromTheRecords) {
  const Bytes payload(4, 1);
  const ByteSpan payloads[] = {payload};
  // One payload against zero records is refused by build_pack itself.
  const auto built = build_pack(pack_key(kId, 0), descriptor_of({}), payloads);
  ASSERT_FALSE(built.has_value());
}

TEST(Pack, ChecksReportEachWayAPackCanBeWrong) {
  const Bytes payload(100, 0x5a);
  const ByteSpan payloads[] = {payload};
  const std::string key = pack_key(kId, 3);
  const auto built = build_pack(key, descriptor_of({record("a", TensorStorage::Full, 400)}), payloads);
  ASSERT_TRUE(built.has_value());
  // 132 is the 32-byte header plus the single 100-byte payload, and the descriptor runs from there
  // for the length of its JSON.
  const std::size_t descriptor_end = 132 + built->descriptor_json.size();

  struct Case {
    std::string_view name;
    std::function<void(Bytes&)> damage;
    std::string error;  // empty: the check passes
  };
  // Every kind of malformed header gives this one message. An object whose header passes but which
  // ends too early gets the truncated message instead.
  const std::string no_header = "Storage backend error: " + key + " has no pack header";
  const std::string truncated =
      "Storage backend error: " + key + " is truncated: the rank that wrote it did not finish";
  // Writing all ones into the length field at byte 24 makes the descriptor offset plus its length
  // pass 2^64, and this is reported as no header. Cutting the object at byte 132 or inside the
  // descriptor counts as truncation.
  const Case cases[] = {
      {"intact", [](Bytes&) {}, ""},
      {"anything in bytes 12-15", [](Bytes& b) { std::memset(b.data() + 12, 0xff, 4); }, ""},
      {"shorter than a header", [](Bytes& b) { b.resize(31); }, no_header},
      {"empty", [](Bytes& b) { b.clear(); }, no_header},
      {"wrong magic", [](Bytes& b) { b[0] = 't'; }, no_header},
      {"version 2", [](Bytes& b) { b[8] = 2; }, no_header},
      {"descriptor offset inside the header", [](Bytes& b) { std::memset(b.data() + 16, 0, 8); }, no_header},
      {"descriptor end beyond 2^64", [](Bytes& b) { std::memset(b.data() + 24, 0xff, 8); }, no_header},
      {"cut in the descriptor", [&](Bytes& b) { b.resize(descriptor_end - 1); }, truncated},
      {"cut after the payload", [](Bytes& b) { b.resize(132); }, truncated},
      {"damaged descriptor", [](Bytes& b) { b[132] = '['; },
       "Serialization error: " + key + ": invalid type: sequence, expected a map at line 1 column 1"},
  };
  // Each case starts from a freshly written pack, so damage from one case never carries into the
  // next.
  for (const Case& c : cases) {
    MemoryStorage storage;
    ASSERT_TRUE(write_pack(storage, *built).has_value());
    c.damage(storage.object(key));
    const auto read = check_pack(storage, key, kId);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().display();
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().display(), c.error) << c.name;
    }
  }

  MemoryStorage storage;
  ASSERT_TRUE(write_pack(storage, *built).has_value());
  // An intact pack checked against another snapshot's id is refused, and the message names both
  // ids.
  const auto foreign = check_pack(storage, key, kOther);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().display(), "Storage backend error: " + key + " belongs to snapshot " +
                                           kId.to_string() + ", not " + kOther.to_string());
  // A key that was never written reports not found rather than a bad pack.
  const auto missing = check_pack(storage, "snapshots/x/rank_0.pack", kId);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Checkpoint not found: snapshots/x/rank_0.pack");
}

TEST(Pack, DamageAfterAFailedLoadNamesWhatIsWrongWithThePack) {
  const Bytes payload(100, 0x5a);
  const ByteSpan payloads[] = {payload};
  const std::string key = pack_key(kId, 3);
  const auto built = build_pack(key, descriptor_of({record("a", TensorStorage::Full, 400)}), payloads);
  ASSERT_TRUE(built.has_value());
  // The byte range of the descriptor as the messages print it, from 132 to where the descriptor
  // ends.
  const std::string descriptor_bytes = "132.." + std::to_string(132 + built->descriptor_json.size());
  struct Case {
    std::string_view name;
    std::function<void(Bytes&)> damage;
    Uuid id;
    std::uint32_t rank;
    std::string got;  // empty: no damage found
  };
  // Each case pairs some damage with the snapshot and rank the pack is expected to hold. A cut at
  // 100 bytes ends before the descriptor starts at 132, so the descriptor is missing; a cut at 140
  // ends inside it, so the descriptor is incomplete.
  const Case cases[] = {
      {"whole", [](Bytes&) {}, kId, 3, ""},
      {"a flipped payload byte: the payload's own check says so", [](Bytes& b) { b[40] ^= 1; }, kId, 3, ""},
      {"cut inside the header", [](Bytes& b) { b.resize(10); }, kId, 3,
       "it is cut short to 10 bytes, less than a pack header"},
      {"not a pack", [](Bytes& b) { b[0] = 't'; }, kId, 3, "it does not start with a pack header"},
      {"cut in the payloads", [](Bytes& b) { b.resize(100); }, kId, 3,
       "it is cut short: its descriptor, which its header puts at bytes " + descriptor_bytes + ", is missing"},
      {"cut in the descriptor", [](Bytes& b) { b.resize(140); }, kId, 3,
       "it is cut short: its descriptor, which its header puts at bytes " + descriptor_bytes +
           ", is incomplete"},
      {"another snapshot's", [](Bytes&) {}, kOther, 3,
       "it holds the payloads of snapshot " + kId.to_string() + " (step 7), put in its place"},
      {"another rank's", [](Bytes&) {}, kId, 0, "it holds the payloads of rank 3, put in its place"},
      {"damaged descriptor", [](Bytes& b) { b[132] = '['; }, kId, 3,
       "its descriptor cannot be read (Serialization error: invalid type: sequence, expected a map "
       "at line 1 column 1)"},
  };
  for (const Case& c : cases) {
    MemoryStorage storage;
    ASSERT_TRUE(write_pack(storage, *built).has_value());
    c.damage(storage.object(key));
    // pack_damage returns an error only when it finds something wrong with the pack; no value
    // means the pack looks whole for that snapshot and rank.
    const std::optional<TarnwickError> damage = pack_damage(storage, key, c.id, c.rank);
    if (c.got.empty()) {
      EXPECT_FALSE(damage.has_value()) << c.name << ": " << damage->display();
    } else {
      ASSERT_TRUE(damage.has_value()) << c.name;
      // The expected error names what the key should have been, then "a damaged pack: " followed
      // by what was found.
      EXPECT_EQ(*damage, TarnwickError::integrity_check(key + " to be the pack of snapshot " +
                                                            c.id.to_string() + " rank " + std::to_string(c.rank),
                                                        "a damaged pack: " + c.got))
          << c.name;
    }
  }
  MemoryStorage empty;
  EXPECT_FALSE(pack_damage(empty, key, kId, 3).has_value()) << "a missing pack's own error stands";
}

TEST(Pack, PayloadRangesThatDoNotFitGiveNothing) {
  const Bytes pack(64, 0);
  TensorEntry entry;
  // Ranges tested against a 64-byte pack: 32+32 ends exactly at the end and fits, 64+0 is an empty
  // range at the end and fits, 65+0 starts past the end, and 1+UINT64_MAX would wrap around under
  // unsigned addition.
  for (const auto& [offset, size, fits] : {std::tuple{32ull, 32ull, true}, {32ull, 33ull, false}, {64ull, 0ull, true},
                                           {65ull, 0ull, false}, {1ull, UINT64_MAX, false}}) {
    entry.offset = offset;
    entry.compressed_size = size;
    EXPECT_EQ(payload_in(pack, entry).has_value(), fits) << offset << "+" << size;
  }
}

}  // namespace
}  // namespace tarnwick
