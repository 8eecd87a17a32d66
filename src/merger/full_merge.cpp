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
//    against F. Tensors are taken in parallel; while a caller waits for a
//    save the tasks take no new tensor and the merge waits for it. A
//    failure removes S's packs and changes nothing else.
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

// The stored payload of a record, found as a load finds it and checked
// against hash_compressed: a merge must not carry damaged bytes into a
// snapshot that replaces the ones it came from.
Result<RangeRead> load_compressed_data(const TensorEntry& record, const Snapshot& snapshot,
                                       std::uint32_t rank, StorageBackend& storage) {
  const RankEntry* entry = rank_of(snapshot, rank);
  TRY(RangeRead payload, read_payload(record, entry ? entry->pack_file : std::nullopt, storage));
  if (record.hash_compressed) {
    std::string got = hash_hex(payload.view());
    if (got != *record.hash_compressed) {
      return Err(TarnwickError::integrity_check(*record.hash_compressed, std::move(got)));
    }
  }
  return payload;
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

// The raw bytes of a Full record.
Result<ReusedBytes> load_tensor_data(const TensorEntry& record, const Snapshot& snapshot,
                               std::uint32_t rank, StorageBackend& storage) {
  if (record.storage != TensorStorage::Full) {
    return Err(TarnwickError::delta("Merger can only process Full tensors, got " +
                                    std::string(tensor_storage_name(record.storage)) + " for '" +
                                    record.name + "'"));
  }
  TRY(const RangeRead payload, load_compressed_data(record, snapshot, rank, storage));
  TRY(ReusedBytes raw, allocate_output(record.raw_size));
  TRY_VOID(decompress_into(payload.view(), snapshot.compression, raw));
  return raw;
}

// The record of the named tensor of the base's rank, through aliases.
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
    if (found->storage != TensorStorage::Alias) return &*found;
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

// The raw bytes of the named tensor of the base's rank, through aliases.
Result<ReusedBytes> base_tensor_data(const Snapshot& base, std::uint32_t rank, const std::string& name,
                               StorageBackend& storage) {
  TRY(const TensorEntry* record, base_record(base, rank, name));
  return load_tensor_data(*record, base, rank, storage);
}

// The raw bytes of a record of source (N or F) as of N.
Result<ReusedBytes> rebuild(const TensorEntry& record, const Snapshot& source, const Snapshot& base,
                      std::uint32_t rank, StorageBackend& storage) {
  switch (record.storage) {
    case TensorStorage::Full:
      return load_tensor_data(record, source, rank, storage);
    case TensorStorage::Skipped:
      return base_tensor_data(base, rank, record.name, storage);
    case TensorStorage::DeltaXor: {
      TRY(ReusedBytes raw, base_tensor_data(base, rank, record.name, storage));
      ReusedBytes delta;
      {
        TRY(const RangeRead payload, load_compressed_data(record, source, rank, storage));
        TRY(delta, decompress(payload.view(), source.compression));
      }
      if (raw.size() != delta.size()) return Err(lengths_differ(raw.size(), delta.size()));
      if (record.shuffled) {
        TRY_VOID(apply_shuffled_delta_in_place(raw, delta, element_size(record.dtype)));
      } else {
        TRY_VOID(apply_delta_in_place(raw, delta));
      }
      return raw;
    }
    case TensorStorage::Alias:
      break;
  }
  return Err(TarnwickError::delta("Merger can only process Full tensors, got Alias for '" +
                                  record.name + "'"));
}

struct Folded {
  Snapshot base;                 // F
  std::vector<Snapshot> deltas;  // D1..Dk in list order
};

// Where the payload of one record of the merged rank comes from: a stored
// payload carried over verbatim, or raw bytes rebuilt and compressed anew.
struct PayloadSource {
  const TensorEntry* stored = nullptr;  // the record whose payload is carried over, if any
  const Snapshot* holder = nullptr;     // the snapshot that stores it
};

// Payloads of either snapshot decode alike whatever level wrote them, so
// any stored payload of the merged snapshot's codec can be carried over.
bool same_codec(const CompressionAlgo& a, const CompressionAlgo& b) { return a.kind == b.kind; }

// A Full record of the source keeps its payload; a record N skipped keeps
// the payload of F's record (through aliases); the rest are rebuilt. A
// record whose base cannot be resolved is rebuilt, which reports why.
PayloadSource payload_source(const TensorEntry& record, const Snapshot& source, const Folded& folded,
                             std::uint32_t rank, const CompressionAlgo& compression) {
  if (record.storage == TensorStorage::Full && same_codec(source.compression, compression)) {
    return {&record, &source};
  }
  if (record.storage == TensorStorage::Skipped && same_codec(folded.base.compression, compression)) {
    Result<const TensorEntry*> found = base_record(folded.base, rank, record.name);
    if (found && (*found)->storage == TensorStorage::Full) return {*found, &folded.base};
  }
  return {};
}

// The record as stored Full: its names, shape and dtypes stay.
TensorEntry full_record(const TensorEntry& record) {
  TensorEntry full = record;
  full.storage = TensorStorage::Full;
  full.alias_of.reset();
  full.filename.reset();
  full.shuffled = false;
  return full;
}

// The payload of one record of the merged rank; fills merged's sizes and
// hashes.
Result<ReusedBytes> merged_payload(const MergeStore& store, const TensorEntry& record,
                                   const Snapshot& source, const Folded& folded, std::uint32_t rank,
                                   TensorEntry& merged) {
  const PayloadSource reuse = payload_source(record, source, folded, rank, store.compression);
  if (reuse.stored != nullptr) {
    TRY(RangeRead read, load_compressed_data(*reuse.stored, *reuse.holder, rank, *store.storage));
    ReusedBytes payload = owned_bytes(std::move(read));
    merged.raw_size = reuse.stored->raw_size;
    merged.hash_raw = reuse.stored->hash_raw;
    merged.compressed_size = payload.size();
    merged.hash_compressed = reuse.stored->hash_compressed ? *reuse.stored->hash_compressed : hash_hex(payload);
    return payload;
  }
  TRY(const ReusedBytes raw, rebuild(record, source, folded.base, rank, *store.storage));
  merged.raw_size = raw.size();
  merged.hash_raw = hash_hex(raw);
  if (record.storage == TensorStorage::DeltaXor && merged.hash_raw != record.hash_raw) {
    return Err(TarnwickError::integrity_check(record.hash_raw, merged.hash_raw));
  }
  TRY(ReusedBytes payload, compress(raw, store.compression));
  merged.compressed_size = payload.size();
  merged.hash_compressed = hash_hex(payload);
  return payload;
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
  for (const TensorEntry& record : entry.tensors) {
    if (record.storage != TensorStorage::Alias) with_payload.push_back(records.size());
    records.push_back(record.storage == TensorStorage::Alias ? record : full_record(record));
  }
  TRY_VOID(for_each_stepping_aside(with_payload.size(), [&](std::size_t i) -> Result<void> {
    const std::size_t index = with_payload[i];
    // Every record taken delivers, a failed one empty: the writer waits for
    // the records in order.
    Result<ReusedBytes> payload = [&]() -> Result<ReusedBytes> {
      try {
        return merged_payload(store, entry.tensors[index], source, folded, rank, records[index]);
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
