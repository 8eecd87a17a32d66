/*
 * Turns manifests and pack descriptors into JSON and back. Each writer walks a record's fields in
 * a fixed order through JsonWriter. Each reader hands a field table to read_members, which calls
 * back with the member's index into that table, and then checks that related arrays agree in
 * length. read_document and write_document wrap a whole document, turning running out of memory
 * into an ENOMEM error. The manifest can also be written as a skeleton with marks where the
 * prepared text of snapshots goes; ManifestText::parts then lays the skeleton slices and those
 * texts out in order as byte spans.
 */
#include "format/manifest_json.h"

#include <array>
#include <bitset>
#include <cerrno>
#include <new>
#include <string_view>

#include "format/json_reader.h"
#include "format/json_writer.h"

namespace tarnwick {
namespace {

// ---- writing ----

void write_optional(JsonWriter& out, const std::optional<std::string>& text) {
  // A missing value is written as JSON null; assign_optional reads null back as none, so the value
  // survives a round trip.
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_optional(JsonWriter& out, const std::optional<Uuid>& id) {
  if (id) {
    out.string(id->to_string());
  } else {
    out.null();
  }
}

// A compression without zstd is the bare string "None"; zstd becomes {"Zstd":{"level":n}}.
// read_compression accepts both forms, and {"None":null} as well.
void write_compression(JsonWriter& out, const CompressionAlgo& compression) {
  if (!compression.is_zstd()) {
    out.string("None");
    return;
  }
  out.begin_object();
  out.key("Zstd");
  out.begin_object();
  out.key("level");
  out.number(std::int64_t{compression.level});
  out.end_object();
  out.end_object();
}

// Metadata is a std::map, so keys come out in sorted order; read_metadata rejects a key that
// appears twice.
void write_metadata(JsonWriter& out, const Metadata& metadata) {
  out.begin_object();
  for (const auto& [key, value] : metadata) {
    out.key(key);
    out.string(value);
  }
  out.end_object();
}

// Writes the member's key as well as the array, so the caller must not write a key first; an empty
// vector gives [].
void write_numbers(JsonWriter& out, std::string_view key, const std::vector<std::uint64_t>& numbers) {
  out.key(key);
  out.begin_array();
  for (const std::uint64_t n : numbers) out.number(n);
  out.end_array();
}

// The fixed members are always written, null where unset. The piece members and frame members
// appear only when their fields are set, so a whole tensor's record carries none of them.
void write_tensor(JsonWriter& out, const TensorEntry& tensor) {
  out.begin_object();
  out.key("name");
  out.string(tensor.name);
  out.key("shape");
  out.begin_array();
  for (const std::uint64_t dim : tensor.shape) out.number(dim);
  out.end_array();
  out.key("dtype");
  out.string(tensor.dtype);
  out.key("original_dtype");
  write_optional(out, tensor.original_dtype);
  out.key("quant_scale");
  if (tensor.quant_scale) {
    // Uses the float overload: the shortest decimal that reads back as the same float. A NaN or
    // infinite scale becomes null and reads back as none.
    out.number(*tensor.quant_scale);
  } else {
    out.null();
  }
  out.key("storage");
  out.string(tensor_storage_name(tensor.storage));
  out.key("alias_of");
  write_optional(out, tensor.alias_of);
  out.key("filename");
  write_optional(out, tensor.filename);
  out.key("offset");
  out.number(tensor.offset);
  out.key("compressed_size");
  out.number(tensor.compressed_size);
  out.key("raw_size");
  out.number(tensor.raw_size);
  out.key("hash_raw");
  out.string(tensor.hash_raw);
  out.key("hash_compressed");
  write_optional(out, tensor.hash_compressed);
  out.key("shuffled");
  out.boolean(tensor.shuffled);
  if (tensor.global_shape) {
    write_numbers(out, "global_shape", *tensor.global_shape);
    write_numbers(out, "global_offsets", tensor.global_offsets);
  }
  // frame_hashes is written only together with a non-empty frame_sizes; read_tensor rejects a
  // record whose two arrays differ in length.
  if (!tensor.frame_sizes.empty()) {
    write_numbers(out, "frame_sizes", tensor.frame_sizes);
    out.key("frame_hashes");
    out.begin_array();
    for (const std::string& hash : tensor.frame_hashes) out.string(hash);
    out.end_array();
  }
  if (tensor.frame_bytes) {
    out.key("frame_bytes");
    out.number(*tensor.frame_bytes);
  }
  out.end_object();
}

void write_rank(JsonWriter& out, const RankEntry& rank) {
  out.begin_object();
  out.key("rank");
  // Widened to the unsigned 64-bit overload; read_rank reads the value back with u32, which bounds
  // it.
  out.number(std::uint64_t{rank.rank});
  out.key("tensors");
  out.begin_array();
  for (const TensorEntry& tensor : rank.tensors) write_tensor(out, tensor);
  out.end_array();
  out.key("pack_file");
  write_optional(out, rank.pack_file);
  out.key("total_compressed");
  out.number(rank.total_compressed);
  out.key("total_raw");
  out.number(rank.total_raw);
  out.key("skipped_count");
  out.number(rank.skipped_count);
  out.key("delta_count");
  out.number(rank.delta_count);
  out.key("full_count");
  out.number(rank.full_count);
  out.end_object();
}

void write_snapshot(JsonWriter& out, const Snapshot& snapshot) {
  out.begin_object();
  out.key("id");
  out.string(snapshot.id.to_string());
  out.key("step");
  out.number(snapshot.step);
  out.key("created_at");
  out.string(format_rfc3339(snapshot.created_at));
  out.key("ranks");
  out.begin_object();
  // JSON object keys must be strings, so each rank number is written as its decimal text, which is
  // exactly the form parse_rank_key accepts. The map writes them in ascending order.
  for (const auto& [number, rank] : snapshot.ranks) {
    out.key(std::to_string(number));
    write_rank(out, rank);
  }
  out.end_object();
  out.key("base_snapshot_id");
  write_optional(out, snapshot.base_snapshot_id);
  out.key("metadata");
  write_metadata(out, snapshot.metadata);
  out.key("compression");
  write_compression(out, snapshot.compression);
  out.key("finalized");
  out.boolean(snapshot.finalized);
  // Omitted when unset, so a record without a world size keeps that absence after a round trip.
  if (snapshot.world_size) {
    out.key("world_size");
    out.number(std::uint64_t{*snapshot.world_size});
  }
  out.end_object();
}

void write_retention(JsonWriter& out, const RetentionPolicy& retention) {
  out.begin_object();
  out.key("max_full_snapshots");
  out.number(retention.max_full_snapshots);
  out.key("max_deltas_per_full");
  out.number(retention.max_deltas_per_full);
  out.key("full_snapshot_every_steps");
  out.number(retention.full_snapshot_every_steps);
  out.key("max_total_snapshots");
  // max_total_snapshots is written as null when unset, while max_store_bytes is left out;
  // assign_optional reads either one back as none.
  if (retention.max_total_snapshots) {
    out.number(*retention.max_total_snapshots);
  } else {
    out.null();
  }
  if (retention.max_store_bytes) {
    out.key("max_store_bytes");
    out.number(*retention.max_store_bytes);
  }
  out.end_object();
}

void write_lineage(JsonWriter& out, const LineageConfig& lineage) {
  out.begin_object();
  out.key("rollback_interval_steps");
  out.number(lineage.rollback_interval_steps);
  out.key("max_rollback_snapshots");
  out.number(lineage.max_rollback_snapshots);
  out.end_object();
}

// ---- reading ----

struct Field {
  // Compared exactly, case included, with each member key.
  std::string_view name;
  // Checked only after the whole object is read; a member written as null still counts as present.
  bool required;
};

// Reads one object: each known member through on_field(its index), unknown
// members skipped. A known member seen twice, or a required one never seen,
// is an error.
template <std::size_t N, class OnField>
Result<void> read_members(JsonReader& in, const std::array<Field, N>& fields, OnField&& on_field) {
  TRY_VOID(in.begin_object());
  std::bitset<N> seen;
  while (true) {
    TRY(const std::optional<std::string_view> key, in.next_key());
    if (!key) break;
    std::size_t i = 0;
    while (i < N && fields[i].name != *key) ++i;
    if (i == N) {
      // Members outside the table are read past without error, so a document may carry members
      // this code does not know.
      TRY_VOID(in.skip_value());
      continue;
    }
    // The check runs before on_field, so the second occurrence is never read into the record.
    if (seen[i]) return Err(in.error("duplicate field `" + std::string(fields[i].name) + "`"));
    seen[i] = true;
    // on_field must read the member's whole value, as skip_value does for unknown members, before
    // next_key looks for the next member.
    TRY_VOID(on_field(i));
  }
  // Runs once the object has closed, so the error names the first missing required member in table
  // order.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return Err(in.error("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  return {};
}

template <class T>
Result<void> assign(T& target, Result<T> value) {
  // On an error the target keeps its earlier value and the error is passed on unchanged.
  if (!value) return Err(std::move(value).error());
  target = std::move(*value);
  return {};
}

// Null or absent leaves target none.
template <class T, class Read>
Result<void> assign_optional(JsonReader& in, std::optional<T>& target, Read read) {
  // A null is consumed here. Anything else goes to read, and target is set only once read has
  // succeeded.
  if (in.take_null()) {
    target.reset();
    return {};
  }
  TRY(T value, read());
  target = std::move(value);
  return {};
}

Result<Uuid> read_uuid(JsonReader& in) {
  TRY(const std::string text, in.string());
  auto id = Uuid::parse(text);
  if (!id) {
    // The message gives both the offending text and the parser's own reason.
    return Err(in.error("invalid value: string \"" + text + "\", expected a UUID (" + id.error().text() + ")"));
  }
  return *id;
}

Result<Timestamp> read_timestamp(JsonReader& in) {
  TRY(const std::string text, in.string());
  const std::optional<Timestamp> time = parse_rfc3339(text);
  if (!time) return Err(in.error("invalid value: string \"" + text + "\", expected an RFC 3339 timestamp"));
  return *time;
}

Result<TensorStorage> read_storage(JsonReader& in) {
  // Peeking first means a number or an object gets a type error naming what was expected, rather
  // than a complaint from string().
  TRY(const char next, in.peek_value());
  if (next != '"') return Err(in.invalid_type("a tensor storage name"));
  TRY(const std::string name, in.string());
  // Matching goes through tensor_storage_name, so exactly the names write_tensor produces are
  // accepted, with case significant: "full" is an unknown variant.
  for (const TensorStorage storage :
       {TensorStorage::Full, TensorStorage::DeltaXor, TensorStorage::Skipped, TensorStorage::Alias}) {
    if (name == tensor_storage_name(storage)) return storage;
  }
  return Err(in.error("unknown variant `" + name + "`, expected one of `Full`, `DeltaXor`, `Skipped`, `Alias`"));
}

Result<CompressionAlgo> read_compression(JsonReader& in) {
  auto unknown = [&in](std::string_view variant) {
    return in.error("unknown variant `" + std::string(variant) + "`, expected `None` or `Zstd`");
  };
  TRY(const char next, in.peek_value());
  if (next == '"') {
    TRY(const std::string name, in.string());
    if (name != "None") return Err(unknown(name));
    return CompressionAlgo::none();
  }
  // Only a string or an object can hold a compression; an array or number fails here with a type
  // error.
  if (next != '{') return Err(in.invalid_type("`None` or an object with member `Zstd`"));
  TRY_VOID(in.begin_object());
  TRY(const std::optional<std::string_view> key, in.next_key());
  // An empty object {} names no variant and is rejected.
  if (!key) return Err(in.error("invalid value: empty map, expected `None` or `Zstd`"));
  CompressionAlgo compression;
  if (*key == "Zstd") {
    static constexpr std::array<Field, 1> kFields = {{{"level", true}}};
    std::int32_t level = 0;
    // The callback ignores the index because the table holds only level, which is required and
    // read as a 32-bit signed integer.
    TRY_VOID(read_members(in, kFields, [&](std::size_t) { return assign(level, in.i32()); }));
    compression = CompressionAlgo::zstd(level);
  } else if (*key == "None") {
    // The variant in object form carries no data.
    if (!in.take_null()) return Err(in.invalid_type("null"));
    compression = CompressionAlgo::none();
  } else {
    return Err(unknown(*key));
  }
  // The variant object must hold exactly one member; {"Zstd":{...},"None":null} fails here.
  TRY(const std::optional<std::string_view> extra, in.next_key());
  if (extra) return Err(in.error("invalid value: map with more than one member, expected `None` or `Zstd`"));
  return compression;
}

// Every value must be a string. The object may be empty, giving an empty map.
Result<Metadata> read_metadata(JsonReader& in) {
  Metadata metadata;
  TRY_VOID(in.begin_object());
  while (true) {
    TRY(const std::optional<std::string_view> key, in.next_key());
    if (!key) return metadata;
    std::string name(*key);
    TRY(std::string value, in.string());
    if (!metadata.try_emplace(std::move(name), std::move(value)).second) {
      return Err(in.error("duplicate field `" + name + "`"));  // name is kept when insertion fails
    }
  }
}

// Also reads global_shape, global_offsets and frame_sizes. Each element must be an unsigned 64-bit
// number, and [] gives an empty vector.
Result<std::vector<std::uint64_t>> read_shape(JsonReader& in) {
  std::vector<std::uint64_t> shape;
  TRY_VOID(in.begin_array());
  while (true) {
    TRY(const bool more, in.next_element());
    if (!more) return shape;
    TRY(const std::uint64_t dim, in.u64());
    shape.push_back(dim);
  }
}

Result<std::vector<std::string>> read_strings(JsonReader& in) {
  std::vector<std::string> strings;
  TRY_VOID(in.begin_array());
  while (true) {
    TRY(const bool more, in.next_element());
    if (!more) return strings;
    TRY(std::string text, in.string());
    strings.push_back(std::move(text));
  }
}

// storage, the sizes and hash_raw are required. offset is optional and stays 0 when absent, as it
// is for records without a payload.
Result<TensorEntry> read_tensor(JsonReader& in) {
  static constexpr std::array<Field, 19> kFields = {{
      {"name", true}, {"shape", true}, {"dtype", true}, {"original_dtype", false},
      {"quant_scale", false}, {"storage", true}, {"alias_of", false}, {"filename", false},
      {"offset", false}, {"compressed_size", true}, {"raw_size", true}, {"hash_raw", true},
      {"hash_compressed", false}, {"shuffled", false}, {"global_shape", false}, {"global_offsets", false},
      {"frame_sizes", false}, {"frame_hashes", false}, {"frame_bytes", false},
  }};
  // The record starts from TensorEntry's defaults, and absent optional members keep them.
  TensorEntry t;
  auto text = [&in] { return in.string(); };
  TRY_VOID(read_members(in, kFields, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(t.name, in.string());
      case 1: return assign(t.shape, read_shape(in));
      case 2: return assign(t.dtype, in.string());
      case 3: return assign_optional(in, t.original_dtype, text);
      case 4: return assign_optional(in, t.quant_scale, [&in] { return in.f32(); });
      case 5: return assign(t.storage, read_storage(in));
      case 6: return assign_optional(in, t.alias_of, text);
      case 7: return assign_optional(in, t.filename, text);
      case 8: return assign(t.offset, in.u64());
      case 9: return assign(t.compressed_size, in.u64());
      case 10: return assign(t.raw_size, in.u64());
      case 11: return assign(t.hash_raw, in.string());
      case 12: return assign_optional(in, t.hash_compressed, text);
      case 13: return assign(t.shuffled, in.boolean());
      case 14: return assign_optional(in, t.global_shape, [&in] { return read_shape(in); });
      case 15: return assign(t.global_offsets, read_shape(in));
      case 16: return assign(t.frame_sizes, read_shape(in));
      case 17: return assign(t.frame_hashes, read_strings(in));
      // Index 18, frame_bytes; there is no index beyond the table, so default needs no check.
      default: return assign_optional(in, t.frame_bytes, [&in] { return in.u64(); });
    }
  }));
  // Checked only when global_shape is set. For example, shape [4,8] with global_shape [16,8] and
  // global_offsets [4] fails, since the offsets have one entry for two dimensions.
  if (t.global_shape && (t.global_offsets.size() != t.shape.size() || t.global_shape->size() != t.shape.size())) {
    return Err(in.error("tensor `" + t.name + "`: global_shape, global_offsets and shape differ in length"));
  }
  // Both arrays empty passes, which is the case of a payload without recorded frames.
  if (t.frame_hashes.size() != t.frame_sizes.size()) {
    return Err(in.error("tensor `" + t.name + "`: frame_sizes and frame_hashes differ in length"));
  }
  return t;
}

Result<std::vector<TensorEntry>> read_tensors(JsonReader& in) {
  std::vector<TensorEntry> tensors;
  TRY_VOID(in.begin_array());
  while (true) {
    TRY(const bool more, in.next_element());
    if (!more) return tensors;
    TRY(TensorEntry tensor, read_tensor(in));
    tensors.push_back(std::move(tensor));
  }
}

// The counts and totals are taken as written; nothing here checks them against the tensors.
Result<RankEntry> read_rank(JsonReader& in) {
  static constexpr std::array<Field, 8> kFields = {{
      {"rank", true}, {"tensors", true}, {"pack_file", false}, {"total_compressed", true},
      {"total_raw", true}, {"skipped_count", true}, {"delta_count", true}, {"full_count", true},
  }};
  RankEntry r;
  TRY_VOID(read_members(in, kFields, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(r.rank, in.u32());
      case 1: return assign(r.tensors, read_tensors(in));
      case 2: return assign_optional(in, r.pack_file, [&in] { return in.string(); });
      case 3: return assign(r.total_compressed, in.u64());
      case 4: return assign(r.total_raw, in.u64());
      case 5: return assign(r.skipped_count, in.u64());
      case 6: return assign(r.delta_count, in.u64());
      // Index 7, full_count.
      default: return assign(r.full_count, in.u64());
    }
  }));
  return r;
}

// A rank number as a map key: plain decimal, no sign, no leading zeros.
std::optional<std::uint32_t> parse_rank_key(std::string_view key) {
  // The length limit of ten digits keeps the running value well inside 64 bits; anything above
  // UINT32_MAX is rejected afterwards. "0" is accepted, while "007", "+3" and "" are not, and
  // neither is "4294967296", one past the limit.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<std::map<std::uint32_t, RankEntry>> read_ranks(JsonReader& in) {
  std::map<std::uint32_t, RankEntry> ranks;
  TRY_VOID(in.begin_object());
  while (true) {
    TRY(const std::optional<std::string_view> key, in.next_key());
    if (!key) return ranks;
    const std::optional<std::uint32_t> number = parse_rank_key(*key);
    // The message names the key that is not a plain u32.
    if (!number) return Err(in.error("invalid type: string \"" + std::string(*key) + "\", expected u32"));
    // Checked before the rank's body is read, so a key repeated as "3" and "3" fails without
    // parsing the second record.
    if (ranks.contains(*number)) return Err(in.error("duplicate field `" + std::string(*key) + "`"));
    TRY(RankEntry rank, read_rank(in));
    ranks.emplace(*number, std::move(rank));
  }
}

// chain is not stored, so it stays 0 in every record read here.
Result<Snapshot> read_snapshot(JsonReader& in) {
  static constexpr std::array<Field, 9> kFields = {{
      {"id", true}, {"step", true}, {"created_at", true}, {"ranks", true},
      {"base_snapshot_id", false}, {"metadata", true}, {"compression", true}, {"finalized", true},
      {"world_size", false},
  }};
  // world_size and base_snapshot_id stay none when absent.
  Snapshot s;
  TRY_VOID(read_members(in, kFields, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(s.id, read_uuid(in));
      case 1: return assign(s.step, in.u64());
      case 2: return assign(s.created_at, read_timestamp(in));
      case 3: return assign(s.ranks, read_ranks(in));
      case 4: return assign_optional(in, s.base_snapshot_id, [&in] { return read_uuid(in); });
      case 5: return assign(s.metadata, read_metadata(in));
      case 6: return assign(s.compression, read_compression(in));
      case 7: return assign(s.finalized, in.boolean());
      default: return assign_optional(in, s.world_size, [&in] { return in.u32(); });
    }
  }));
  return s;
}

Result<SnapshotList> read_snapshots(JsonReader& in) {
  SnapshotList snapshots;
  TRY_VOID(in.begin_array());
  while (true) {
    TRY(const bool more, in.next_element());
    if (!more) return snapshots;
    TRY(Snapshot snapshot, read_snapshot(in));
    // Each record becomes a new shared record, in document order.
    snapshots.push_back(std::move(snapshot));
  }
}

Result<RetentionPolicy> read_retention(JsonReader& in) {
  static constexpr std::array<Field, 5> kFields = {{
      {"max_full_snapshots", true}, {"max_deltas_per_full", true},
      {"full_snapshot_every_steps", true}, {"max_total_snapshots", false},
      {"max_store_bytes", false},
  }};
  // max_total_snapshots and max_store_bytes keep RetentionPolicy's defaults when absent.
  RetentionPolicy r;
  TRY_VOID(read_members(in, kFields, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(r.max_full_snapshots, in.u64());
      case 1: return assign(r.max_deltas_per_full, in.u64());
      case 2: return assign(r.full_snapshot_every_steps, in.u64());
      case 3: return assign_optional(in, r.max_total_snapshots, [&in] { return in.u64(); });
      default: return assign_optional(in, r.max_store_bytes, [&in] { return in.u64(); });
    }
  }));
  return r;
}

Result<LineageConfig> read_lineage(JsonReader& in) {
  static constexpr std::array<Field, 2> kFields = {{
      {"rollback_interval_steps", true}, {"max_rollback_snapshots", true},
  }};
  LineageConfig l;
  TRY_VOID(read_members(in, kFields, [&](std::size_t i) -> Result<void> {
    // The table has two entries, so any index other than 0 is max_rollback_snapshots.
    if (i == 0) return assign(l.rollback_interval_steps, in.u64());
    return assign(l.max_rollback_snapshots, in.u64());
  }));
  return l;
}

// Each element must be a string that parses as a UUID; duplicates are kept as given.
Result<std::vector<Uuid>> read_uuids(JsonReader& in) {
  std::vector<Uuid> ids;
  TRY_VOID(in.begin_array());
  while (true) {
    TRY(const bool more, in.next_element());
    if (!more) return ids;
    TRY(Uuid id, read_uuid(in));
    ids.push_back(id);
  }
}

Result<Manifest> read_manifest(JsonReader& in) {
  static constexpr std::array<Field, 7> kFields = {{
      {"format_version", true}, {"world_size", true}, {"snapshots", true},
      {"retention", true}, {"lineage", true}, {"dropped_snapshots", false},
      {"store_id", false},
  }};
  // format_version is kept as read, whatever its value.
  Manifest m;
  TRY_VOID(read_members(in, kFields, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(m.format_version, in.u32());
      case 1: return assign(m.world_size, in.u32());
      case 2: return assign(m.snapshots, read_snapshots(in));
      case 3: return assign(m.retention, read_retention(in));
      case 4: return assign(m.lineage, read_lineage(in));
      case 5:
        // A null dropped_snapshots is taken like an absent one and leaves the list empty.
        if (in.take_null()) return Result<void>{};
        return assign(m.dropped_snapshots, read_uuids(in));
      default:
        // A null store_id likewise leaves it empty, as for a store that has none yet.
        if (in.take_null()) return Result<void>{};
        return assign(m.store_id, in.string());
    }
  }));
  return m;
}

// Unlike a snapshot record, the descriptor requires world_size.
Result<PackDescriptor> read_descriptor(JsonReader& in) {
  static constexpr std::array<Field, 8> kFields = {{
      {"snapshot_id", true}, {"step", true}, {"created_at", true}, {"base_snapshot_id", false},
      {"metadata", true}, {"compression", true}, {"world_size", true}, {"rank", true},
  }};
  PackDescriptor d;
  TRY_VOID(read_members(in, kFields, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(d.snapshot_id, read_uuid(in));
      case 1: return assign(d.step, in.u64());
      case 2: return assign(d.created_at, read_timestamp(in));
      case 3: return assign_optional(in, d.base_snapshot_id, [&in] { return read_uuid(in); });
      case 4: return assign(d.metadata, read_metadata(in));
      case 5: return assign(d.compression, read_compression(in));
      case 6: return assign(d.world_size, in.u32());
      default: return assign(d.rank, read_rank(in));
    }
  }));
  return d;
}

// Parses one whole document with read, after dropping trailing zero bytes.
// Running out of memory on a huge document is reported, not thrown.
template <class T>
Result<T> read_document(ByteSpan bytes, Result<T> (*read)(JsonReader&)) {
  // Trailing zero bytes are not part of the text: "{}" followed by two zero bytes parses as "{}".
  // A buffer of only zeros leaves an empty text for the reader to reject.
  std::size_t size = bytes.size();
  while (size > 0 && bytes[size - 1] == 0) --size;
  try {
    JsonReader in(std::string_view(reinterpret_cast<const char*>(bytes.data()), size));
    TRY(T value, read(in));
    // The whole text must be used up after the value, so anything left over fails the document.
    TRY_VOID(in.finish());
    return value;
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
}

// manifest.json is written compact: the pretty layout's indentation made it
// about twice the size, and with many ranks every finalization writes it
// whole. Every reader accepts either layout.
constexpr JsonWriter::Layout kManifestLayout = JsonWriter::Layout::Compact;

// Room for a rank's records in the compact layout, a little over what they
// take. The text of a finalized snapshot is kept between writes, so room
// reserved is room held; a buffer left to grow would instead be copied and
// faulted in again at every doubling, which with many ranks was most of a
// finalization's time.
std::size_t size_estimate(const TensorEntry& tensor) {
  // 320 bytes cover the fixed member names, the numbers and the hashes. Each dimension takes up to
  // 20 digits plus a comma, hence 21. A tensor named with 10 bytes, of dtype "bf16" and two
  // dimensions, with no options, comes to 320+10+4+42 = 376.
  const auto optional_size = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
  return 320 + tensor.name.size() + tensor.dtype.size() + 21 * tensor.shape.size() +
         optional_size(tensor.original_dtype) + optional_size(tensor.alias_of) + optional_size(tensor.filename) +
         (tensor.global_shape ? 60 + 42 * tensor.shape.size() : 0) + 60 * tensor.frame_sizes.size() +
         (tensor.frame_bytes ? 24 : 0);
}

std::size_t size_estimate(const RankEntry& rank) {
  // 1024 bytes cover the rank's own members and counts, on top of its tensors.
  std::size_t bytes = 1024;
  for (const TensorEntry& tensor : rank.tensors) bytes += size_estimate(tensor);
  return bytes;
}

std::size_t size_estimate(const Snapshot& snapshot) {
  std::size_t bytes = 1024;
  for (const auto& [number, rank] : snapshot.ranks) bytes += size_estimate(rank);
  return bytes;
}

std::size_t size_estimate(const Manifest& manifest) {
  std::size_t bytes = 1024;
  for (const Snapshot& snapshot : manifest.snapshots) bytes += size_estimate(snapshot);
  return bytes;
}

// The descriptor's own fields take about as much room as a snapshot's.
std::size_t size_estimate(const PackDescriptor& descriptor) { return 1024 + size_estimate(descriptor.rank); }

template <class T>
Result<std::string> write_document(JsonWriter::Layout layout, const T& value,
                                   void (*write)(JsonWriter&, const T&)) {
  try {
    // Reserving before writing means a good estimate keeps the buffer from being copied while it
    // grows; finish can still fail on text that is not valid UTF-8.
    JsonWriter out(layout);
    out.reserve(size_estimate(value));
    write(out, value);
    return std::move(out).finish();
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
}

// Where a snapshot sits in manifest.json: in the "snapshots" array of the
// root object.
constexpr std::size_t kSnapshotDepth = 2;

// Writes the manifest; the snapshots whose text is supplied are left as
// marks, their texts appended to supplied in order.
void write_manifest(JsonWriter& out, const Manifest& manifest, const SnapshotText& text,
                    std::vector<const std::string*>* supplied) {
  // When text is empty every snapshot is written in place, and supplied may then be null. Whenever
  // text can return a string, supplied must not be null.
  out.begin_object();
  out.key("format_version");
  out.number(std::uint64_t{manifest.format_version});
  out.key("world_size");
  out.number(std::uint64_t{manifest.world_size});
  out.key("snapshots");
  out.begin_array();
  for (const Snapshot& snapshot : manifest.snapshots) {
    // text returns the prepared text of a snapshot or null. mark and push_back happen together, so
    // the i-th mark pairs with the i-th supplied text.
    if (const std::string* written = text ? text(snapshot) : nullptr) {
      out.mark();
      supplied->push_back(written);
    } else {
      write_snapshot(out, snapshot);
    }
  }
  out.end_array();
  out.key("retention");
  write_retention(out, manifest.retention);
  out.key("lineage");
  write_lineage(out, manifest.lineage);
  // An empty dropped_snapshots list is left out, and so is an empty store_id; both read back as
  // empty.
  if (!manifest.dropped_snapshots.empty()) {
    out.key("dropped_snapshots");
    out.begin_array();
    for (const Uuid& id : manifest.dropped_snapshots) out.string(id.to_string());
    out.end_array();
  }
  if (!manifest.store_id.empty()) {
    out.key("store_id");
    out.string(manifest.store_id);
  }
  out.end_object();
}

void write_descriptor(JsonWriter& out, const PackDescriptor& descriptor) {
  out.begin_object();
  out.key("snapshot_id");
  out.string(descriptor.snapshot_id.to_string());
  out.key("step");
  out.number(descriptor.step);
  out.key("created_at");
  out.string(format_rfc3339(descriptor.created_at));
  out.key("base_snapshot_id");
  write_optional(out, descriptor.base_snapshot_id);
  out.key("metadata");
  write_metadata(out, descriptor.metadata);
  out.key("compression");
  write_compression(out, descriptor.compression);
  out.key("world_size");
  out.number(std::uint64_t{descriptor.world_size});
  out.key("rank");
  write_rank(out, descriptor.rank);
  out.end_object();
}

}  // namespace

// Passes no snapshot text, so every snapshot is written in place and no marks arise.
Result<std::string> manifest_to_json(const Manifest& manifest) {
  return write_document<Manifest>(kManifestLayout, manifest, [](JsonWriter& out, const Manifest& m) {
    write_manifest(out, m, {}, nullptr);
  });
}

std::vector<ByteSpan> ManifestText::parts() const {
  const auto bytes = [](std::string_view text) {
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  std::vector<ByteSpan> parts;
  // One skeleton slice before each insert, plus the tail: 2n+1 parts for n inserts.
  parts.reserve(2 * inserts.size() + 1);
  std::size_t from = 0;
  for (const auto& [at, text] : inserts) {
    // The slices run from one mark to the next. For a 100-byte skeleton with inserts at 40 and 70
    // the parts are bytes 0–40, the first text, bytes 40–70, the second text, and bytes 70–100.
    // The offsets must ascend, as the writer's marks do.
    parts.push_back(bytes(std::string_view(skeleton).substr(from, at - from)));
    parts.push_back(bytes(*text));
    from = at;
  }
  parts.push_back(bytes(std::string_view(skeleton).substr(from)));
  return parts;
}

Result<ManifestText> manifest_to_json(const Manifest& manifest, const SnapshotText& text) {
  try {
    // The estimate counts only snapshots that are not finalized, the ones expected to be written
    // in place rather than supplied. Each one is copied in here just to be measured.
    Manifest unsupplied;
    for (const Snapshot& snapshot : manifest.snapshots) {
      if (!snapshot.finalized) unsupplied.snapshots.push_back(snapshot);
    }
    JsonWriter out(kManifestLayout);
    out.reserve(size_estimate(unsupplied));
    std::vector<const std::string*> supplied;
    write_manifest(out, manifest, text, &supplied);
    // Copied before finish, which consumes the writer.
    const std::vector<std::size_t> marks = out.marks();
    TRY(std::string skeleton, std::move(out).finish());
    ManifestText document{std::move(skeleton), {}};
    document.inserts.reserve(marks.size());
    // marks and supplied have equal length, since write_manifest appends to both once for each
    // marked snapshot.
    for (std::size_t i = 0; i < marks.size(); ++i) document.inserts.emplace_back(marks[i], supplied[i]);
    return document;
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
}

Result<std::string> manifest_snapshot_json(const Snapshot& snapshot) {
  try {
    // A depth-2 writer in the manifest's layout makes this text match what write_manifest would
    // write at a snapshot's place in the "snapshots" array, so it can be supplied through
    // SnapshotText.
    JsonWriter out(kManifestLayout, kSnapshotDepth);
    out.reserve(size_estimate(snapshot));
    write_snapshot(out, snapshot);
    return std::move(out).finish();
  } catch (const std::bad_alloc&) {
    return Err(TarnwickError::io(ENOMEM));
  }
}

// Accepts either layout and ignores trailing zero bytes.
Result<Manifest> manifest_from_json(ByteSpan bytes) { return read_document(bytes, read_manifest); }

Result<std::string> pack_descriptor_to_json(const PackDescriptor& descriptor) {
  // Descriptors are always written compact, with no marks.
  return write_document(JsonWriter::Layout::Compact, descriptor, write_descriptor);
}

Result<PackDescriptor> pack_descriptor_from_json(ByteSpan bytes) {
  return read_document(bytes, read_descriptor);
}

}  // namespace tarnwick
