// The full merge:
// 1. Under the manifest lock, find F (the newest finalized full snapshot)
//    and its finalized deltas D1..Dk. An unfinalized delta of F, or a reader
//    of any of them, blocks the merge; otherwise they are claimed, so no
//    save builds a new delta on them, and the lock is released.
// 2. On the pool, for every rank of N = Dk or of F, each tensor is rebuilt
//    as of N, one at a time, compressed and streamed into the rank's pack of
//    a new snapshot S. A failure removes S's packs and changes nothing else.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "encoding/buffer.h"
#include "encoding/compression.h"
#include "encoding/delta.h"
#include "encoding/hash.h"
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

const RankEntry* rank_of(const Snapshot& snapshot, std::uint32_t rank) {
  const auto found = snapshot.ranks.find(rank);
  return found == snapshot.ranks.end() ? nullptr : &found->second;
}

// The stored payload of a record, checked against hash_compressed: a
// merge must not carry damaged bytes into a snapshot that replaces the
// ones it came from.
Result<ReusedBytes> load_compressed_data(const TensorEntry& record, const Snapshot& snapshot,
                                   std::uint32_t rank, StorageBackend& storage) {
  std::optional<ReusedBytes> payload;
  if (record.filename) {
    TRY(ReusedBytes object, storage.get(*record.filename));
    if (record.compressed_size != 0 && object.size() >= record.compressed_size) {
      object.resize(record.compressed_size);
    }
    payload = std::move(object);
  } else if (const RankEntry* entry = rank_of(snapshot, rank); entry && entry->pack_file) {
    TRY(ReusedBytes range, storage.get_range(*entry->pack_file, record.offset, record.compressed_size));
    if (range.size() == record.compressed_size) payload = std::move(range);
  }
  if (!payload) {
    return Err(TarnwickError::checkpoint_not_found("No data found for tensor '" + record.name + "'"));
  }
  if (record.hash_compressed) {
    std::string got = hash_hex(*payload);
    if (got != *record.hash_compressed) {
      return Err(TarnwickError::integrity_check(*record.hash_compressed, std::move(got)));
    }
  }
  return std::move(*payload);
}

// The raw bytes of a Full record.
Result<ReusedBytes> load_tensor_data(const TensorEntry& record, const Snapshot& snapshot,
                               std::uint32_t rank, StorageBackend& storage) {
  if (record.storage != TensorStorage::Full) {
    return Err(TarnwickError::delta("Merger can only process Full tensors, got " +
                                    std::string(tensor_storage_name(record.storage)) + " for '" +
                                    record.name + "'"));
  }
  TRY(const ReusedBytes payload, load_compressed_data(record, snapshot, rank, storage));
  TRY(ReusedBytes raw, allocate_output(record.raw_size));
  TRY_VOID(decompress_into(payload, snapshot.compression, raw));
  return raw;
}

// The raw bytes of the named tensor of the base's rank, through aliases.
Result<ReusedBytes> base_tensor_data(const Snapshot& base, std::uint32_t rank, const std::string& name,
                               StorageBackend& storage) {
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
    if (found->storage != TensorStorage::Alias) return load_tensor_data(*found, base, rank, storage);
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
        TRY(const ReusedBytes payload, load_compressed_data(record, source, rank, storage));
        TRY(delta, decompress(payload, source.compression));
      }
      if (raw.size() != delta.size()) return Err(lengths_differ(raw.size(), delta.size()));
      if (record.shuffled) {
        TRY_VOID(apply_shuffled_delta_in_place(raw, delta, element_size(record.dtype)));
      } else {
        TRY_VOID(apply_delta_in_place(raw, delta));
      }
      std::string got = hash_hex(raw);
      if (got != record.hash_raw) return Err(TarnwickError::integrity_check(record.hash_raw, std::move(got)));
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

// Writes rank's pack of the new snapshot, one tensor at a time.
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
  std::size_t delivered = 0;
  for (const TensorEntry& record : entry.tensors) {
    if (record.storage == TensorStorage::Alias) {
      descriptor.rank.tensors.push_back(record);
      continue;
    }
    // The record as stored Full: its names, shape and dtypes stay.
    TensorEntry rebuilt = record;
    rebuilt.storage = TensorStorage::Full;
    rebuilt.alias_of.reset();
    rebuilt.filename.reset();
    rebuilt.shuffled = false;
    ReusedBytes payload;
    {
      TRY(const ReusedBytes raw, rebuild(record, source, folded.base, rank, *store.storage));
      rebuilt.raw_size = raw.size();
      rebuilt.hash_raw = hash_hex(raw);
      TRY(payload, compress(raw, store.compression));
    }
    rebuilt.compressed_size = payload.size();
    rebuilt.hash_compressed = hash_hex(payload);
    descriptor.rank.tensors.push_back(std::move(rebuilt));
    TRY_VOID(stream->deliver(delivered++, std::move(payload)));
  }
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

Result<MergeOutcome> do_full_merge_within(const MergeStore& store, std::chrono::nanoseconds budget) {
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
    TRY_VOID(run_in_pool([&] { return write_packs(store, merged, folded); }));
    return switch_manifest(store, seen, merged, folded);
  }();
  if (!switched || !*switched) remove_packs(*store.storage, merged);
  if (!switched) return Err(switched.error());
  if (!*switched) return MergeOutcome::Replaced;

  std::vector<Snapshot> removed = std::move(folded.deltas);
  removed.push_back(std::move(folded.base));
  unlink_snapshots(*store.storage, *store.catalogue, *store.pending_deletes, *store.inflight, removed,
                   budget);
  return MergeOutcome::Merged;
}

}  // namespace tarnwick
