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
//    waits for a save the tasks take no new tensor and the merge waits for
//    it. A failure removes S's packs and changes nothing else.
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
#include <atomic>
#include <cerrno>
#include <new>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "encoding/buffer.h"
#include "encoding/compression.h"
#include "encoding/delta.h"
#include "encoding/hash.h"
#include "encoding/payload_lookup.h"
#include "encoding/payload_reader.h"
#include "encoding/shuffle.h"
#include "format/pack.h"
#include "format/timestamp.h"
#include "format/uuid.h"
#include "merger/unlink.h"
#include "runtime/foreground.h"
#include "runtime/pool.h"
#include "state/pack_stream.h"

namespace tarnwick {
namespace {

constexpr int kMaxBaseLookups = 8;

const RankEntry* rank_of(const Snapshot& snapshot, std::uint32_t rank) {
  const auto found = snapshot.ranks.find(rank);
  return found == snapshot.ranks.end() ? nullptr : &found->second;
}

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

// A stored payload against its record's hash_compressed: a merge must not
// carry damaged bytes into a snapshot that replaces the ones they came from.
Result<void> check_stored(const TensorEntry& record, ByteSpan payload) {
  if (!record.hash_compressed) return {};
  std::string got = hash_hex(payload);
  if (got == *record.hash_compressed) return {};
  return Err(TarnwickError::integrity_check(*record.hash_compressed, std::move(got)));
}

// The record of the named tensor of the base's rank, through aliases; it
// must be Full.
Result<const TensorEntry*> base_record(const Snapshot& base, std::uint32_t rank, const std::string& name) {
  const RankEntry* entry = rank_of(base, rank);
  if (entry == nullptr) {
    return Err(TarnwickError::checkpoint_not_found("Rank " + std::to_string(rank) +
                                                   " is not in base snapshot " + base.id.to_string()));
  }
  std::string current = name;
  for (int lookups = 1;; ++lookups) {
    const auto found = std::ranges::find(entry->tensors, current, &TensorEntry::name);
    if (found == entry->tensors.end()) {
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

// The stored payloads one record of the merged rank is made from: F's
// record of the tensor for a skipped or delta record, the record's own for
// a full or delta one.
struct Inputs {
  const TensorEntry* base = nullptr;
  const TensorEntry* own = nullptr;
};

Result<Inputs> inputs_of(const TensorEntry& record, const Snapshot& base, std::uint32_t rank) {
  if (record.storage == TensorStorage::Full) return Inputs{.base = nullptr, .own = &record};
  TRY(const TensorEntry* found, base_record(base, rank, record.name));
  return Inputs{.base = found, .own = record.storage == TensorStorage::DeltaXor ? &record : nullptr};
}

// Payloads of either snapshot decode alike whatever level wrote them, so
// any stored payload of the merged snapshot's codec can be carried over.
bool same_codec(const CompressionAlgo& a, const CompressionAlgo& b) { return a.kind == b.kind; }

// One rank of the merge: the records that deliver a payload, what each is
// made from, and a reader that reads those inputs ahead of the tasks, in
// the order the tasks take them (input 2i is record i's base payload,
// 2i + 1 its own).
class RankMerge {
 public:
  RankMerge(const MergeStore& store, const Folded& folded, const Snapshot& source, std::uint32_t rank,
            std::vector<const TensorEntry*> records)
      : store_(store),
        folded_(folded),
        source_(source),
        base_pack_(pack_of(folded.base, rank)),
        own_pack_(pack_of(source, rank)),
        records_(std::move(records)),
        inputs_(inputs_for(records_, folded.base, rank)),
        reader_(reads(), *store.storage) {}

  // The payload of record i of the merged rank; fills merged's sizes and
  // hashes. A full record, or one that N skipped, keeps its stored payload
  // as it is when its codec is the merged snapshot's; the rest are rebuilt
  // and compressed anew.
  Result<ReusedBytes> payload(std::size_t i, TensorEntry& merged) {
    const TensorEntry& record = *records_[i];
    if (!inputs_[i]) return Err(inputs_[i].error());
    const Inputs in = *inputs_[i];
    const bool delta = in.base && in.own;
    const CompressionAlgo& stored_codec = in.own ? source_.compression : folded_.base.compression;
    if (!delta && same_codec(stored_codec, store_.compression)) {
      const TensorEntry& stored = in.own ? *in.own : *in.base;
      TRY(RangeRead read, in.own ? take_own(i, stored) : take_base(i, stored));
      TRY_VOID(check_stored(stored, read.view()));
      ReusedBytes payload = owned_bytes(std::move(read));
      merged.raw_size = stored.raw_size;
      merged.hash_raw = stored.hash_raw;
      merged.compressed_size = payload.size();
      merged.hash_compressed = stored.hash_compressed ? *stored.hash_compressed : hash_hex(payload);
      return payload;
    }
    Result<ReusedBytes> raw = rebuild(i, in);
    if (raw) merged.hash_raw = hash_hex(*raw);
    if (delta && (!raw || merged.hash_raw != record.hash_raw)) {
      // A delta's inputs are not hashed on the way in: bytes rebuilt to
      // the recorded hash_raw prove them sound. When they do not, a
      // damaged input is the likelier cause, and the more useful report.
      if (Result<void> sound = inputs_sound(in); !sound) return Err(std::move(sound.error()));
      if (!raw) return Err(std::move(raw.error()));
      return Err(TarnwickError::integrity_check(record.hash_raw, merged.hash_raw));
    }
    if (!raw) return Err(std::move(raw.error()));
    merged.raw_size = raw->size();
    TRY(ReusedBytes payload, compress(*raw, store_.compression));
    merged.compressed_size = payload.size();
    merged.hash_compressed = hash_hex(payload);
    return payload;
  }

 private:
  static std::optional<std::string> pack_of(const Snapshot& snapshot, std::uint32_t rank) {
    const RankEntry* entry = rank_of(snapshot, rank);
    return entry ? entry->pack_file : std::nullopt;
  }

  static std::vector<Result<Inputs>> inputs_for(const std::vector<const TensorEntry*>& records,
                                                const Snapshot& base, std::uint32_t rank) {
    std::vector<Result<Inputs>> inputs;
    inputs.reserve(records.size());
    for (const TensorEntry* record : records) inputs.push_back(inputs_of(*record, base, rank));
    return inputs;
  }

  std::vector<PayloadToRead> reads() const {
    std::vector<PayloadToRead> reads(2 * records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (!inputs_[i]) continue;
      reads[2 * i] = {.record = inputs_[i]->base, .pack_file = &base_pack_};
      reads[2 * i + 1] = {.record = inputs_[i]->own, .pack_file = &own_pack_};
    }
    return reads;
  }

  Result<RangeRead> take_base(std::size_t i, const TensorEntry& base) {
    if (std::optional<Result<RangeRead>> read = reader_.take(2 * i)) return std::move(*read);
    return read_payload(base, base_pack_, *store_.storage);
  }
  Result<RangeRead> take_own(std::size_t i, const TensorEntry& own) {
    if (std::optional<Result<RangeRead>> read = reader_.take(2 * i + 1)) return std::move(*read);
    return read_payload(own, own_pack_, *store_.storage);
  }

  // Record i's bytes as of N: its base's, its own, or its base's with its
  // own delta applied. Inputs other than a delta's are checked on the way in.
  Result<ReusedBytes> rebuild(std::size_t i, const Inputs& in) {
    const bool delta = in.base && in.own;
    ReusedBytes raw;
    if (in.base) {
      TRY(const RangeRead read, take_base(i, *in.base));
      if (!delta) TRY_VOID(check_stored(*in.base, read.view()));
      TRY(raw, allocate_output(in.base->raw_size));
      TRY_VOID(decompress_into(read.view(), folded_.base.compression, raw));
    }
    if (!in.own) return raw;
    ReusedBytes own;
    {
      TRY(const RangeRead read, take_own(i, *in.own));
      if (!delta) TRY_VOID(check_stored(*in.own, read.view()));
      TRY(own, decompress(read.view(), source_.compression));
    }
    if (!delta) return own;
    if (raw.size() != own.size()) return Err(lengths_differ(raw.size(), own.size()));
    if (in.own->shuffled) {
      TRY_VOID(apply_shuffled_delta_in_place(raw, own, element_size(in.own->dtype)));
    } else {
      TRY_VOID(apply_delta_in_place(raw, own));
    }
    return raw;
  }

  // Reads the inputs again and checks each against its hash_compressed.
  Result<void> inputs_sound(const Inputs& in) const {
    for (const auto& [record, pack] : {std::pair{in.base, &base_pack_}, std::pair{in.own, &own_pack_}}) {
      if (record == nullptr) continue;
      if (Result<RangeRead> read = read_payload(*record, *pack, *store_.storage); read) {
        TRY_VOID(check_stored(*record, read->view()));
      }
    }
    return {};
  }

  const MergeStore& store_;
  const Folded& folded_;
  const Snapshot& source_;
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
  return full;
}

// Calls body(i) for every i in [0, n) on the pool at background priority,
// indices taken in order by one task per worker. While a caller waits for
// a save, each task ends after the record it is on (and at least one), and
// the calling thread (outside the pool) waits for the save before the
// tasks start again: the workers are the save's meanwhile. Returns the
// first error; no index is taken after one.
Result<void> for_each_stepping_aside(std::size_t n, const std::function<Result<void>(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  while (next.load() < n && !failed.load()) {
    yield_to_foreground();
    TRY_VOID(run_in_background([&] {
      return parallel_for(std::max<std::size_t>(pool_concurrency(), 1), [&](std::size_t) -> Result<void> {
        for (bool first = true; first || !foreground_save_running(); first = false) {
          const std::size_t i = failed.load() ? n : next++;
          if (i >= n) return {};
          if (Result<void> done = body(i); !done) {
            failed.store(true);
            return done;
          }
        }
        return {};
      });
    }));
  }
  return {};
}

// Writes rank's pack of the new snapshot. Payloads are carried over or
// rebuilt by parallel tasks, which take records in order and stream them
// into the pack.
Result<RankEntry> merge_rank(const MergeStore& store, const Snapshot& merged, std::uint32_t world_size,
                             std::uint32_t rank, const Folded& folded) {
  const Snapshot& newest = folded.deltas.back();
  const bool from_newest = rank_of(newest, rank) != nullptr;
  const Snapshot& source = from_newest ? newest : folded.base;
  const RankEntry& entry = *rank_of(source, rank);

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
  RankMerge rank_merge(store, folded, source, rank, std::move(delivering));
  TRY_VOID(for_each_stepping_aside(with_payload.size(), [&](std::size_t i) -> Result<void> {
    // Every record taken delivers, a failed one empty: the writer waits for
    // the records in order.
    Result<ReusedBytes> payload = [&]() -> Result<ReusedBytes> {
      try {
        return rank_merge.payload(i, records[with_payload[i]]);
      } catch (const std::bad_alloc&) {
        return Err(TarnwickError::io(ENOMEM));
      }
    }();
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

// Replaces the folded snapshots by merged in the catalogue and writes it,
// unless a restore or reload replaced the catalogue since the merge looked
// at it (false then): the new list may hold deltas of the base that this
// merge never folded. On failure the catalogue is as it was.
Result<bool> switch_manifest(const MergeStore& store, std::uint64_t seen, const Snapshot& merged,
                             const Folded& folded) {
  std::vector<Uuid> ids{folded.base.id};
  for (const Snapshot& delta : folded.deltas) ids.push_back(delta.id);
  return store.catalogue->edit_unless_replaced(seen, *store.storage, [&](Manifest& draft) {
    drop_snapshots(draft, ids);
    draft.snapshots.push_back(merged);
    draft.snapshots.sort_by_step();
    return Result<void>{};
  });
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
  merged.metadata.insert_or_assign("full_merge", "true");
  merged.metadata.insert_or_assign("merged_deltas", std::to_string(folded.deltas.size()));

  const Result<bool> switched = [&]() -> Result<bool> {
    TRY_VOID(write_packs(store, merged, folded));
    return switch_manifest(store, seen, merged, folded);
  }();
  if (!switched || !*switched) remove_packs(*store.storage, merged);
  if (!switched) return Err(switched.error());
  if (!*switched) return MergeOutcome::Replaced;

  std::vector<Snapshot> removed = std::move(folded.deltas);
  removed.push_back(std::move(folded.base));
  unlink_snapshots(*store.storage, *store.catalogue, *store.pending_deletes, *store.inflight, removed,
                   budget, set_aside_packs ? store.set_aside.get() : nullptr);
  return MergeOutcome::Merged;
}

}  // namespace tarnwick
