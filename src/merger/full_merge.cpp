// The full merge:
// 1. Under the manifest lock, find F (the newest finalized full snapshot)
//    and its finalized deltas D1..Dk. An unfinalized delta of F, or a reader
//    of any of them, blocks the merge; otherwise they are claimed, so no
//    save builds a new delta on them, and the lock is released.
// 2. On the pool at background priority, for every rank of N = Dk or of F,
//    each tensor is brought to its state as of N and streamed into the
//    rank's pack of a new snapshot S: a tensor stored Full in N, or skipped
//    by N, keeps the stored payload of N or F as it is; a delta is rebuilt
//    from F and N and compressed. Only F and N are read: every delta is
//    against F, and their payloads are read ahead of the tasks. A payload
//    carried over is checked against its hash_compressed, a rebuilt delta
//    against its hash_raw. Tensors are taken in parallel; while a caller
//    waits for a save, a load or a copy the tasks take no new tensor, and
//    the workers help that caller at their next step. A failure removes
//    S's packs and changes nothing else.
// 3. In one catalogue edit, F and its deltas are replaced by S (the list
//    stays sorted by step), recorded as dropped, and the manifest is
//    written; a failed write leaves the catalogue as it was and removes S's
//    packs. A catalogue that a restore or reload replaced since 1 is not
//    edited: S's packs are removed and the merge stands down.
// 4. F and its deltas are unlinked once no reader pins them.
// A crash during 2 leaves an incomplete S that start-up discards, or a
// complete one it adopts (it holds N's state); a crash after 3 leaves
// dropped files that start-up deletes. The manifest always names either
// the old snapshots, whose files are intact, or S, whose packs are complete.

#include "merger/full_merge.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "encoding/buffer.h"
#include "encoding/compression.h"
#include "encoding/frame_plan.h"
#include "encoding/delta.h"
#include "encoding/hash.h"
#include "encoding/payload_lookup.h"
#include "encoding/payload_reader.h"
#include "encoding/shuffle.h"
#include "format/pack.h"
#include "format/timestamp.h"
#include "format/uuid.h"
#include "merger/unlink.h"
#include "runtime/pool.h"
#include "state/pack_stream.h"

namespace tarnwick {
namespace {

constexpr int kMaxBaseLookups = 8;

// A read's bytes as a buffer of their own: moved when they start the read's
// buffer, copied out of a read aligned for O_DIRECT otherwise.
ReusedBytes owned_bytes(RangeRead read) {
  if (read.skip == 0) {
    read.buffer.resize(read.size);
    return std::move(read.buffer);
  }
  const ByteSpan view = read.view();
  return ReusedBytes(view.begin(), view.end());
}

// The record of the named tensor of the base's rank, through aliases; it
// must be Full.
Result<const TensorEntry*> base_record(const Snapshot& base, std::uint32_t rank, const std::string& name) {
  if (!base.ranks.contains(rank)) {
    return Err(TarnwickError::checkpoint_not_found("Rank " + std::to_string(rank) +
                                                   " is not in base snapshot " + base.id.to_string()));
  }
  const RankEntry& entry = base.ranks.at(rank);
  std::string current = name;
  for (int lookups = 1;; ++lookups) {
    const auto found = std::ranges::find(entry.tensors, current, &TensorEntry::name);
    if (found == entry.tensors.end()) {
      return Err(TarnwickError::checkpoint_not_found("Tensor '" + current + "' is not in base snapshot " +
                                                     base.id.to_string()));
    }
    if (found->storage == TensorStorage::Full) return &*found;
    if (found->storage != TensorStorage::Alias) {
      return Err(TarnwickError::delta("Merger can only process Full tensors, got " +
                                      std::string(tensor_storage_name(found->storage)) + " for '" +
                                      found->name + "'"));
    }
    if (!found->alias_of) {
      return Err(TarnwickError::checkpoint_not_found("Alias '" + found->name + "' has no target"));
    }
    if (lookups == kMaxBaseLookups) {
      return Err(TarnwickError::delta("Alias chain starting at '" + name + "' in base snapshot " +
                                      base.id.to_string() + " does not end"));
    }
    current = *found->alias_of;
  }
}

struct Folded {
  Snapshot base;                 // F
  std::vector<Snapshot> deltas;  // D1..Dk in list order
};

// A stored payload a merged record is made from, and where it is.
struct Input {
  const TensorEntry* record = nullptr;  // none: the merged record has no such input
  const Snapshot* snapshot = nullptr;
  const std::optional<std::string>* pack_file = nullptr;

  explicit operator bool() const { return record != nullptr; }
  PayloadToRead to_read() const { return {.record = record, .pack_file = pack_file}; }
};

// What one merged record is made from: F's record of the tensor, for a
// record that N skipped or stored as a delta; the record's own payload, for
// one stored Full or as a delta.
struct Inputs {
  Input base;
  Input own;

  bool delta() const { return base && own; }
  const Input& only() const { return own ? own : base; }
};

// A stored payload against its record's hash_compressed: a merge must not
// carry damaged bytes into a snapshot that replaces the ones they came from.
Result<void> check_stored(const Input& input, ByteSpan payload) {
  if (!input.record->hash_compressed) return {};
  std::string got = hash_hex(payload);
  if (got == *input.record->hash_compressed) return {};
  return Err(TarnwickError::integrity_check("the stored payload of '" + input.record->name +
                                                "' in snapshot " + input.snapshot->id.to_string() +
                                                " to hash to " + *input.record->hash_compressed,
                                            std::move(got)));
}

// Payloads of either snapshot decode alike whatever level wrote them, so
// any stored payload of the merged snapshot's codec can be carried over.
bool same_codec(const CompressionAlgo& a, const CompressionAlgo& b) { return a.kind == b.kind; }

// One rank of the merge: the records that deliver a payload, the inputs of
// each, and a reader that reads every record's inputs ahead of the tasks,
// as one group, in the order the tasks take the records.
class RankMerge {
 public:
  RankMerge(const MergeStore& store, const Snapshot& base, const Snapshot& source, std::uint32_t rank,
            std::vector<const TensorEntry*> records)
      : store_(store),
        base_pack_(pack_of(base, rank)),
        own_pack_(pack_of(source, rank)),
        records_(std::move(records)),
        inputs_(inputs_for(base, source, rank)),
        reader_(groups(), *store.storage) {}

  // The payload of record i of the merged rank; fills merged's sizes and
  // hashes.
  Result<ReusedBytes> payload(std::size_t i, TensorEntry& merged) {
    // Taken first and whole, whatever happens next: the reader waits for it.
    TakenPayloads ahead = reader_.take(i);
    if (!inputs_[i]) return Err(inputs_[i].error());
    const Inputs& in = *inputs_[i];
    Result<RangeRead> base = read(in.base, std::move(ahead[0]));
    Result<RangeRead> own = read(in.own, std::move(ahead[1]));
    if (!in.delta() && same_codec(in.only().snapshot->compression, store_.compression)) {
      return carry_over(in.only(), std::move(in.own ? own : base), merged);
    }
    Result<ReusedBytes> raw = rebuild(in, std::move(base), std::move(own));
    if (raw) merged.hash_raw = hash_hex(*raw);
    if (in.delta() && (!raw || merged.hash_raw != records_[i]->hash_raw)) {
      return Err(diagnose(in, raw, merged.hash_raw));
    }
    if (!raw) return Err(std::move(raw.error()));
    merged.raw_size = raw->size();
    return compress_payload(*raw, store_.compression, merged);
  }

 private:
  static std::optional<std::string> pack_of(const Snapshot& snapshot, std::uint32_t rank) {
    const auto entry = snapshot.ranks.find(rank);
    return entry == snapshot.ranks.end() ? std::nullopt : entry->second.pack_file;
  }

  std::vector<Result<Inputs>> inputs_for(const Snapshot& base, const Snapshot& source,
                                         std::uint32_t rank) const {
    std::vector<Result<Inputs>> inputs;
    inputs.reserve(records_.size());
    for (const TensorEntry* record : records_) {
      const Input own{.record = record, .snapshot = &source, .pack_file = &own_pack_};
      if (record->storage == TensorStorage::Full) {
        inputs.push_back(Inputs{.base = {}, .own = own});
        continue;
      }
      Result<const TensorEntry*> found = base_record(base, rank, record->name);
      if (!found) {
        inputs.push_back(Err(std::move(found.error())));
        continue;
      }
      inputs.push_back(Inputs{.base = {.record = *found, .snapshot = &base, .pack_file = &base_pack_},
                              .own = record->storage == TensorStorage::DeltaXor ? own : Input{}});
    }
    return inputs;
  }

  std::vector<std::vector<PayloadToRead>> groups() const {
    std::vector<std::vector<PayloadToRead>> groups;
    groups.reserve(inputs_.size());
    for (const Result<Inputs>& in : inputs_) {
      groups.push_back(in ? std::vector{in->base.to_read(), in->own.to_read()} : std::vector<PayloadToRead>(2));
    }
    return groups;
  }

  // The input's stored bytes: as read ahead, or read now.
  Result<RangeRead> read(const Input& input, std::optional<Result<RangeRead>> ahead) const {
    if (!input) return RangeRead{};
    if (ahead) return std::move(*ahead);
    return read_payload(*input.record, *input.pack_file, *store_.storage);
  }

  // A payload that already holds the tensor's state as of N, kept as it is.
  static Result<ReusedBytes> carry_over(const Input& stored, Result<RangeRead> read, TensorEntry& merged) {
    if (!read) return Err(std::move(read.error()));
    TRY_VOID(check_stored(stored, read->view()));
    ReusedBytes payload = owned_bytes(std::move(*read));
    merged.raw_size = stored.record->raw_size;
    merged.hash_raw = stored.record->hash_raw;
    merged.compressed_size = payload.size();
    merged.hash_compressed = stored.record->hash_compressed ? *stored.record->hash_compressed : hash_hex(payload);
    merged.frame_sizes = stored.record->frame_sizes;
    merged.frame_hashes = stored.record->frame_hashes;
    merged.frame_bytes = stored.record->frame_bytes;
    return payload;
  }

  // The tensor's bytes as of N: its base's, its own, or its base's with its
  // own delta applied. Inputs other than a delta's are checked on the way in.
  static Result<ReusedBytes> rebuild(const Inputs& in, Result<RangeRead> base, Result<RangeRead> own) {
    ReusedBytes raw;
    if (in.base) {
      if (!base) return Err(std::move(base.error()));
      if (!in.delta()) TRY_VOID(check_stored(in.base, base->view()));
      TRY(raw, allocate_output(in.base.record->raw_size));
      TRY_VOID(decompress_into(base->view(), in.base.snapshot->compression, raw));
      base = RangeRead{};
    }
    if (!in.own) return raw;
    if (!own) return Err(std::move(own.error()));
    if (!in.delta()) TRY_VOID(check_stored(in.own, own->view()));
    TRY(ReusedBytes delta, decompress(own->view(), in.own.snapshot->compression));
    own = RangeRead{};
    if (!in.delta()) return delta;
    if (raw.size() != delta.size()) return Err(lengths_differ(raw.size(), delta.size()));
    if (in.own.record->shuffled) {
      TRY_VOID(apply_shuffled_delta_in_place(raw, delta, element_size(in.own.record->dtype)));
    } else {
      TRY_VOID(apply_delta_in_place(raw, delta));
    }
    return raw;
  }

  // Why a delta did not rebuild to its recorded hash_raw. Its inputs are
  // not hashed on the way in: bytes rebuilt to that hash prove them sound.
  // When they are not, a damaged input is the likelier cause and the more
  // useful report: each is read again and checked.
  TarnwickError diagnose(const Inputs& in, const Result<ReusedBytes>& raw, const std::string& got) const {
    for (const Input* input : {&in.base, &in.own}) {
      if (Result<RangeRead> read = read_payload(*input->record, *input->pack_file, *store_.storage); read) {
        if (Result<void> sound = check_stored(*input, read->view()); !sound) return std::move(sound.error());
      }
    }
    if (!raw) return raw.error();
    return TarnwickError::integrity_check(in.own.record->hash_raw, got);
  }

  const MergeStore& store_;
  const std::optional<std::string> base_pack_;
  const std::optional<std::string> own_pack_;
  const std::vector<const TensorEntry*> records_;
  const std::vector<Result<Inputs>> inputs_;
  PayloadReader reader_;
};

// The record as stored Full: its names, shape and dtypes stay.
TensorEntry full_record(const TensorEntry& record) {
  TensorEntry full = record;
  full.storage = TensorStorage::Full;
  full.alias_of.reset();
  full.filename.reset();
  full.shuffled = false;
  // Its payload's frame index is the merged payload's, set when that is made.
  full.frame_sizes.clear();
  full.frame_hashes.clear();
  full.frame_bytes.reset();
  return full;
}

// Writes rank's pack of the new snapshot. Payloads are carried over or
// rebuilt by parallel tasks, which take records in order and stream them
// into the pack.
Result<RankEntry> merge_rank(const MergeStore& store, const Snapshot& merged, std::uint32_t world_size,
                             std::uint32_t rank, const Folded& folded) {
  const Snapshot& newest = folded.deltas.back();
  const Snapshot& source = newest.ranks.contains(rank) ? newest : folded.base;
  const RankEntry& entry = source.ranks.at(rank);

  TRY(std::unique_ptr<PackStream> stream, PackStream::start(*store.storage, pack_key(merged.id, rank)));
  PackDescriptor descriptor{.snapshot_id = merged.id,
                            .step = merged.step,
                            .created_at = merged.created_at,
                            .base_snapshot_id = std::nullopt,
                            .metadata = merged.metadata,
                            .compression = merged.compression,
                            .world_size = world_size,
                            .rank = {}};
  descriptor.rank.rank = rank;
  std::vector<TensorEntry>& records = descriptor.rank.tensors;
  std::vector<std::size_t> with_payload;  // the records that deliver one, in order
  std::vector<const TensorEntry*> delivering;
  for (const TensorEntry& record : entry.tensors) {
    if (record.storage != TensorStorage::Alias) {
      with_payload.push_back(records.size());
      delivering.push_back(&record);
    }
    records.push_back(record.storage == TensorStorage::Alias ? record : full_record(record));
  }
  RankMerge rank_merge(store, folded.base, source, rank, std::move(delivering));
  TRY_VOID(for_each_pausing_for_callers(with_payload.size(), [&](std::size_t i) -> Result<void> {
    // Every record taken delivers, a failed one empty: the writer waits for
    // the records in order.
    Result<ReusedBytes> payload =
        without_bad_alloc([&] { return rank_merge.payload(i, records[with_payload[i]]); });
    if (!payload) {
      (void)stream->deliver(i, ReusedBytes{});
      return Err(std::move(payload.error()));
    }
    return stream->deliver(i, std::move(*payload));
  }));
  TRY(PackLayout layout, stream->finish(std::move(descriptor)));
  return std::move(layout.descriptor.rank);
}

// Every merged rank's pack; on failure the packs already written are
// removed again.
Result<void> write_packs(const MergeStore& store, Snapshot& merged, const Folded& folded) {
  std::set<std::uint32_t> ranks;
  for (const auto& [rank, entry] : folded.deltas.back().ranks) ranks.insert(rank);
  for (const auto& [rank, entry] : folded.base.ranks) ranks.insert(rank);
  for (const std::uint32_t rank : ranks) {
    Result<RankEntry> written =
        merge_rank(store, merged, static_cast<std::uint32_t>(ranks.size()), rank, folded);
    if (!written) return Err(std::move(written.error()));
    merged.ranks.emplace(rank, std::move(*written));
  }
  return {};
}

void remove_packs(StorageBackend& storage, const Snapshot& merged) {
  for (const auto& [rank, entry] : merged.ranks) (void)storage.remove(*entry.pack_file);
  (void)storage.remove_dir(snapshot_directory(merged.id));
}

}  // namespace

Result<MergeOutcome> do_full_merge_within(const MergeStore& store, std::chrono::nanoseconds budget,
                                          bool set_aside_packs) {
  Folded folded;
  std::optional<ClaimGuard> claim;
  std::uint64_t seen = 0;
  TRY(const std::optional<MergeOutcome> refused,
      store.catalogue->read([&](const Manifest& manifest, std::uint64_t generation) -> Result<std::optional<MergeOutcome>> {
        seen = generation;
        const SnapshotList& snapshots = manifest.snapshots;
        const auto base = std::ranges::find_if(snapshots.rbegin(), snapshots.rend(), [](const Snapshot& s) {
          return s.finalized && !s.base_snapshot_id;
        });
        if (base == snapshots.rend()) return Err(TarnwickError::checkpoint_not_found("No full snapshot"));
        std::vector<Uuid> ids{base->id};
        for (const Snapshot& s : snapshots) {
          if (s.base_snapshot_id != base->id) continue;
          if (!s.finalized) return MergeOutcome::Blocked;
          folded.deltas.push_back(s);
          ids.push_back(s.id);
        }
        if (folded.deltas.empty()) return MergeOutcome::NothingToMerge;
        claim = store.inflight->claim(std::move(ids));
        if (!claim) return MergeOutcome::Blocked;
        folded.base = *base;
        return std::nullopt;
      }));
  if (refused) return *refused;

  const Snapshot& newest = folded.deltas.back();
  TRY(const Uuid id, Uuid::new_v4());
  Snapshot merged{.id = id,
                  .step = newest.step,
                  .created_at = now_utc(),
                  .ranks = {},
                  .base_snapshot_id = std::nullopt,
                  .metadata = newest.metadata,
                  .compression = store.compression,
                  .finalized = true};
  merged.world_size = newest.world_size;
  merged.metadata.insert_or_assign("full_merge", "true");
  merged.metadata.insert_or_assign("merged_deltas", std::to_string(folded.deltas.size()));

  // The catalogue switches from the folded snapshots to merged, unless a
  // restore or reload replaced it since the merge looked (the new list may
  // hold deltas of the base that this merge never folded); then their files
  // go. On failure the catalogue is as it was.
  std::vector<Uuid> ids{folded.base.id};
  for (const Snapshot& delta : folded.deltas) ids.push_back(delta.id);
  const Result<std::optional<std::vector<Snapshot>>> switched = [&]() -> Result<std::optional<std::vector<Snapshot>>> {
    TRY_VOID(write_packs(store, merged, folded));
    return carry_out_drops(
        drop_target(store),
        [&](Manifest& draft) -> Result<std::vector<Uuid>> {
          draft.snapshots.push_back(merged);
          draft.snapshots.sort_by_step();
          return ids;
        },
        budget, seen, set_aside_packs ? store.set_aside.get() : nullptr);
  }();
  if (!switched || !*switched) remove_packs(*store.storage, merged);
  if (!switched) return Err(switched.error());
  if (!*switched) return MergeOutcome::Replaced;
  return MergeOutcome::Merged;
}

}  // namespace tarnwick
