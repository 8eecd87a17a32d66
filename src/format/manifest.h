#pragma once
// The catalogue records: the manifest of a store, its snapshots, each
// snapshot's ranks and each rank's tensor records, and the descriptor that
// ends every pack file. Plain values; a manifest's snapshot list shares its
// records between copies (copy on write).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/box.h"
#include "format/settings.h"
#include "format/timestamp.h"
#include "format/uuid.h"

namespace tarnwick {

// The format_version of a manifest this version creates. Readers keep
// whatever version they find.
inline constexpr std::uint32_t kManifestFormatVersion = 2;

// How a tensor's bytes are kept.
enum class TensorStorage {
  Full,      // its own bytes, compressed
  DeltaXor,  // XOR with the base snapshot's tensor of the same name, maybe shuffled, compressed
  Skipped,   // identical to the base snapshot's tensor; no bytes
  Alias,     // identical to another tensor of the same snapshot and rank (alias_of); no bytes
};

// "Full", "DeltaXor", "Skipped" or "Alias".
inline std::string_view tensor_storage_name(TensorStorage storage) {
  switch (storage) {
    case TensorStorage::Full: return "Full";
    case TensorStorage::DeltaXor: return "DeltaXor";
    case TensorStorage::Skipped: return "Skipped";
    case TensorStorage::Alias: return "Alias";
  }
  return "Full";
}

// Only Full and DeltaXor records have a payload in the pack.
inline bool has_payload(TensorStorage storage) {
  return storage == TensorStorage::Full || storage == TensorStorage::DeltaXor;
}

struct TensorEntry {
  std::string name;
  std::vector<std::uint64_t> shape;
  // The dtype of the stored bytes: the cast target's name, or the caller's
  // dtype text when the tensor was not cast.
  std::string dtype;
  // The caller's dtype when the tensor was cast on save.
  std::optional<std::string> original_dtype;
  // For fp8 storage: multiplies the decoded values back to the caller's.
  std::optional<float> quant_scale;
  TensorStorage storage = TensorStorage::Full;
  std::optional<std::string> alias_of;
  // Storage key of a separate object with the payload (older layout);
  // never written by this version.
  std::optional<std::string> filename;
  // Absolute offset of the payload in the rank's pack; 0 without payload.
  std::uint64_t offset = 0;
  std::uint64_t compressed_size = 0;
  // Bytes as stored before compression, after any cast; an alias's target's.
  std::uint64_t raw_size = 0;
  std::string hash_raw;                        // 32 lower-case hex digits
  std::optional<std::string> hash_compressed;  // none for Skipped and Alias
  bool shuffled = false;
  // Set when the tensor is a piece of a global tensor of this shape, lying
  // at global_offsets in it; none for a whole tensor. Written only when set.
  std::optional<std::vector<std::uint64_t>> global_shape{};
  std::vector<std::uint64_t> global_offsets{};
  // The payload's frames (one per frame_bytes of the bytes before
  // compression, see encoding/frame_plan.h): their stored lengths and the
  // hash of each, so that a region can be read and checked frame by frame.
  // Empty when not recorded (whole tensors, older records): such a payload
  // is read and checked whole.
  std::vector<std::uint64_t> frame_sizes{};
  std::vector<std::string> frame_hashes{};
  // Bytes before compression per frame, when a piece was cut finer than
  // every payload's default kFrameBytes; none for the default. Written only
  // when set. Readers that do not know it find more frames than the default
  // would give and read such a payload whole.
  std::optional<std::uint64_t> frame_bytes{};

  bool operator==(const TensorEntry&) const = default;
};

// Where the record's tensor lies in its global tensor: the piece's box, or
// the whole tensor (offsets 0) for a record without a placement.
inline Box piece_box(const TensorEntry& record) {
  if (record.global_shape) return Box{record.global_offsets, record.shape};
  return Box{std::vector<std::uint64_t>(record.shape.size(), 0), record.shape};
}

struct RankEntry {
  std::uint32_t rank = 0;
  // The processed records in the caller's order, then the aliases.
  std::vector<TensorEntry> tensors;
  // Key of the rank's pack; none for the older one-object-per-tensor layout.
  std::optional<std::string> pack_file;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_raw = 0;
  std::uint64_t skipped_count = 0;  // Skipped and Alias records
  std::uint64_t delta_count = 0;
  std::uint64_t full_count = 0;

  bool operator==(const RankEntry&) const = default;
};

using Metadata = std::map<std::string, std::string>;

struct Snapshot {
  Uuid id;
  std::uint64_t step = 0;
  Timestamp created_at{};
  std::map<std::uint32_t, RankEntry> ranks;
  // The snapshot Skipped and DeltaXor records refer to; none for a full one.
  std::optional<Uuid> base_snapshot_id;
  Metadata metadata;
  CompressionAlgo compression;
  bool finalized = false;
  // The number of ranks it was written by; none in records of older
  // versions, whose stores had one world size (see world_size_of).
  // Written only when set.
  std::optional<std::uint32_t> world_size{};
  // For a delta: how many deltas were stored against its base up to and
  // including it, those a stride merge or retention dropped since included
  // (see chain_length). Kept in memory only; 0 for a record read back.
  std::uint64_t chain = 0;

  // The stored record: chain is not part of it.
  bool operator==(const Snapshot& o) const {
    return id == o.id && step == o.step && created_at == o.created_at && ranks == o.ranks &&
           base_snapshot_id == o.base_snapshot_id && metadata == o.metadata && compression == o.compression &&
           finalized == o.finalized && world_size == o.world_size;
  }
};

// The world size snapshot was written at: its own record's, else (a record
// of an older version, whose stores had one world size) the store's.
inline std::uint32_t world_size_of(const Snapshot& snapshot, std::uint32_t store_world_size) {
  return snapshot.world_size.value_or(store_world_size);
}

// The snapshot records of a manifest, in order. Copies share the records:
// copying a list of thousands of snapshots copies as many pointers, which
// is what lets the catalogue edit a copy of itself on every save. Reading
// never copies a record; the mutable accessors (operator[], front, back)
// copy a record first when another list shares it. Iterators are const.
class SnapshotList {
  using Records = std::vector<std::shared_ptr<Snapshot>>;

 public:
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Snapshot;
    using difference_type = std::ptrdiff_t;
    using reference = const Snapshot&;
    using pointer = const Snapshot*;

    const_iterator() = default;
    explicit const_iterator(Records::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() { ++at_; return *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() { --at_; return *this; }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) { at_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { at_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;
    // The shared record this iterator is at.
    const std::shared_ptr<Snapshot>& record() const { return *at_; }

   private:
    Records::const_iterator at_;
  };
  using iterator = const_iterator;
  using value_type = Snapshot;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Snapshot&;
  using const_reference = const Snapshot&;

  SnapshotList() = default;
  SnapshotList(std::initializer_list<Snapshot> records) : SnapshotList(std::vector<Snapshot>(records)) {}
  SnapshotList(std::vector<Snapshot> records) {  // NOLINT: a vector of records is a list
    records_.reserve(records.size());
    for (Snapshot& record : records) push_back(std::move(record));
  }

  const_iterator begin() const { return const_iterator(records_.begin()); }
  const_iterator end() const { return const_iterator(records_.end()); }
  std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
  std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  const Snapshot& operator[](std::size_t i) const { return *records_[i]; }
  const Snapshot& front() const { return *records_.front(); }
  const Snapshot& back() const { return *records_.back(); }
  Snapshot& operator[](std::size_t i) { return own(records_[i]); }
  Snapshot& front() { return own(records_.front()); }
  Snapshot& back() { return own(records_.back()); }

  void push_back(Snapshot record) { records_.push_back(std::make_shared<Snapshot>(std::move(record))); }
  void push_back(std::shared_ptr<Snapshot> record) { records_.push_back(std::move(record)); }
  void pop_back() { records_.pop_back(); }
  void clear() { records_.clear(); }
  // Keeps the order of records with equal steps.
  void sort_by_step() {
    std::ranges::stable_sort(records_, {}, [](const std::shared_ptr<Snapshot>& s) { return s->step; });
  }
  template <class Pred>
  friend std::size_t erase_if(SnapshotList& list, Pred pred) {
    return std::erase_if(list.records_, [&](const std::shared_ptr<Snapshot>& s) { return pred(std::as_const(*s)); });
  }
  friend bool operator==(const SnapshotList& a, const SnapshotList& b) {
    return std::ranges::equal(a.records_, b.records_, [](const auto& x, const auto& y) { return x == y || *x == *y; });
  }

 private:
  static Snapshot& own(std::shared_ptr<Snapshot>& record) {
    if (record.use_count() > 1) record = std::make_shared<Snapshot>(std::as_const(*record));
    return *record;
  }

  Records records_;
};

struct Manifest {
  std::uint32_t format_version = kManifestFormatVersion;
  std::uint32_t world_size = 1;
  SnapshotList snapshots;  // in the order the coordinator keeps them
  RetentionPolicy retention;
  LineageConfig lineage;
  // Snapshots that have left the catalogue while their files may still be
  // in the store (readers held them past the unlink budget, or the process
  // died first). Start-up deletes such files instead of adopting them as a
  // crash's leftovers. Written as "dropped_snapshots" only when not empty.
  std::vector<Uuid> dropped_snapshots;
  // Which store this is: drawn when the store is created, kept by restore,
  // so that a bucket prefix can tell its own store from another. Empty for
  // a store written by an older version until its next manifest write.
  // Written as "store_id" only when not empty.
  std::string store_id;

  // The record of snapshot id, or null.
  const Snapshot* find(const Uuid& id) const {
    const auto found = std::ranges::find(snapshots, id, &Snapshot::id);
    return found == snapshots.end() ? nullptr : &*found;
  }

  bool operator==(const Manifest&) const = default;
};

// How far the newest snapshot is from its full one: the deltas stored
// against that full snapshot up to the newest (a delta or not, finalized or
// not), dropped ones included as far as this process saw them; at least
// those still listed. 0 when the list ends with a full snapshot.
std::uint64_t chain_length(const Manifest& manifest);

// The chain a new delta of base takes: one more than the newest delta of
// base has.
std::uint64_t next_chain(const Manifest& manifest, const Uuid& base);

// The self-describing record at the end of a pack: the snapshot's own
// fields, the store's world size and the complete record of the rank that
// wrote the pack.
struct PackDescriptor {
  Uuid snapshot_id;
  std::uint64_t step = 0;
  Timestamp created_at{};
  std::optional<Uuid> base_snapshot_id;
  Metadata metadata;
  CompressionAlgo compression;
  std::uint32_t world_size = 1;
  RankEntry rank;

  bool operator==(const PackDescriptor&) const = default;
};

}  // namespace tarnwick
