// The single-rank save path:
// 0. On the calling thread, make room: if the store's disk has less free
//    space than the previous save of the same kind (full or delta) wrote,
//    plus the manifest, drop and unlink first what retention would drop
//    once this save is recorded (never the newest snapshot or its base, nor
//    what is being read or merged), and fail if that is not enough. Nothing
//    is dropped unless it makes enough room, so a save that fails here
//    leaves the store as it was. A crash after the manifest write leaves
//    dropped snapshots that start-up deletes.
// 1. Under the manifest lock, choose the base (the newest finalized full
//    snapshot unless the step gap, the delta count or a pending merge call
//    for a new full one) and pin it.
// 2. Encode the tensors against it while their payloads stream into the
//    rank's pack, which is published atomically once complete.
// 3. Only then, as one catalogue edit on the calling thread (the base still
//    pinned), append the snapshot, apply retention (recording what it
//    dropped) and replace manifest.json atomically; the catalogue changes
//    only if that write succeeded.
// 4. Unlink the dropped snapshots once no load reads them.
// A crash before 3 leaves a complete, unrecorded pack for start-up
// recovery; a crash after 3 leaves dropped snapshots that start-up deletes.
// Steps 1-2 run on the pool and 3-4 on the calling thread: a load that
// pinned a dropped snapshot needs the pool to finish, so waiting for it
// while holding a worker could stall for the whole unlink budget.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "coordinator/base_choice.h"
#include "coordinator/core.h"
#include "coordinator/recovery.h"
#include "coordinator/retention.h"
#include "coordinator/store_budget.h"
#include "state/pack_stream.h"
#include "format/pack.h"
#include "format/store_keys.h"
#include "merger/unlink.h"
#include "runtime/pool.h"
#include "runtime/profile.h"

namespace tarnwick {
namespace {

void warn_unmatched_patterns(const DTypePolicy& policy, const std::vector<TensorData>& tensors) {
  std::string unmatched;
  for (const DTypeRule& rule : policy.rules) {
    bool matched = false;
    for (const TensorData& tensor : tensors) {
      if (glob_match(rule.pattern, tensor.name)) {
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (!unmatched.empty()) unmatched += ", ";
    unmatched += rule.pattern;
  }
  if (unmatched.empty()) return;
  const std::string example = tensors.empty() ? "model/weight" : tensors.front().name;
  std::fprintf(stderr,
               "[Tarnwick] save_dtype pattern(s) %s matched none of this rank's %zu tensors, so "
               "they cast nothing. Patterns are globs over the full tensor name (e.g. '%s'); '*' "
               "matches any run of characters.\n",
               unmatched.c_str(), tensors.size(), example.c_str());
}

// Tensors a line names before it only counts the rest.
constexpr std::size_t kNamedLossyCasts = 5;

// One line per save for the casts that kept nothing a caller would expect:
// the stored format's rules, but not what anybody means by narrowing.
void warn_lossy_casts(std::uint64_t step, const std::vector<LossyCast>& casts) {
  std::string named;
  for (std::size_t i = 0; i < casts.size() && i < kNamedLossyCasts; ++i) {
    const LossyCast& cast = casts[i];
    std::string lost;
    if (cast.lost_every_value) lost = "every finite nonzero value became 0 or infinite";
    if (cast.infinities_to_nan) {
      lost += lost.empty() ? "" : ", and ";
      lost += "its infinities became NaN (" + cast.to + " has no infinity)";
    }
    named += (i == 0 ? "" : "; ") + ("'" + cast.name + "' " + cast.from + " as " + cast.to + ": " + lost);
  }
  if (casts.size() > kNamedLossyCasts) {
    named += "; and " + std::to_string(casts.size() - kNamedLossyCasts) + " more";
  }
  std::fprintf(stderr,
               "[Tarnwick] step %llu: save_dtype casts lost %zu tensor(s): %s. They are stored as "
               "cast; map them to 'none' in save_dtype to store them as they are.\n",
               static_cast<unsigned long long>(step), casts.size(), named.c_str());
}

}  // namespace

Result<void> Core::save_sync(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors,
                             Metadata metadata, std::optional<CompressionAlgo> compression) {
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t raw = 0;
  for (const TensorData& tensor : tensors) raw += tensor.data.size();
  TRY_VOID(make_room(id, step));
  TRY(Written written, run_in_pool([&] {
        return write_snapshot(id, step, std::move(tensors), std::move(metadata),
                              compression.value_or(config.compression));
      }));
  const std::optional<Uuid> base = written.snapshot.base_snapshot_id;
  TRY_VOID(carry_out_drops(
      drop_target(),
      [&](Manifest& draft) -> Result<std::vector<Uuid>> {
        if (recording_stopped.load()) {
          return Err(TarnwickError::storage("The save of step " + std::to_string(step) + " was given up at exit"));
        }
        if (base && draft.find(*base) == nullptr) {
          return Err(TarnwickError::storage("The snapshot " + base->to_string() +
                                            " this save was stored against left the catalogue while it was "
                                            "written (a restore or reload replaced the catalogue); save again"));
        }
        if (base) written.snapshot.chain = next_chain(draft, *base);
        draft.snapshots.push_back(std::move(written.snapshot));
        return ids_of(plan_for_store(draft, *storage, *inflight).drops);
      },
      save_unlink_budget));
  written.base_pin.reset();  // before the merger looks: a merge claims the base
  if (merger) merger->notify();
  if (syncer) syncer->notify_save();
  print_save_report("step " + std::to_string(step), std::chrono::steady_clock::now() - started, raw);
  return {};
}

Result<void> Core::make_room(const Uuid& id, std::uint64_t step) {
  const std::string directory = snapshot_directory(id);
  std::uint64_t need = 0;
  bool full = false;
  auto no_room = [&](std::uint64_t free) {
    return TarnwickError::io(
        ENOSPC, "Not enough free space to save step " + std::to_string(step) + ": a " +
                    (full ? "full" : "delta") + " snapshot needs about " + std::to_string(need) +
                    " bytes (what the previous one wrote, and the manifest) and " + std::to_string(free) +
                    " are free on the store's disk; nothing was written");
  };
  const SharedManifest::View view = catalogue->current();
  const Manifest& manifest = view.manifest;
  const Snapshot* base = choose_base(manifest, step, *inflight, config.world_size);
  full = base == nullptr;
  const std::optional<std::uint64_t> previous = previous_pack_bytes(manifest, full, config.rank, *storage);
  if (!previous) return {};
  need = *previous + storage->size(kManifestKey).value_or(0);
  std::optional<std::uint64_t> free;
  TRY(free, storage->free_bytes(directory));
  if (!free || *free >= need) return {};
  // A forced merge may still be deleting what it folded, and killed
  // processes may have left garbage: that room comes before any snapshot is
  // dropped for it.
  set_aside_files->remove_all();
  remove_dead_temp_files(*storage, manifest);
  TRY(free, storage->free_bytes(directory));
  if (!free || *free >= need) return {};

  Snapshot planned;
  planned.id = id;
  planned.step = step;
  if (base) planned.base_snapshot_id = base->id;
  planned.finalized = true;
  RetentionInputs ahead;
  ahead.planned = &planned;
  ahead.planned_bytes = *previous;
  const std::vector<Uuid> ids = ids_of(plan_for_store(manifest, *storage, *inflight, std::move(ahead)).drops);
  std::uint64_t freed = 0;
  for (const Uuid& dropped : ids) {
    if (const Snapshot* s = manifest.find(dropped)) freed += stored_bytes(*s, *storage);
  }
  if (*free + freed < need) return Err(no_room(*free));

  TRY_VOID(carry_out_drops(
      drop_target(),
      [&](Manifest&) -> Result<std::vector<Uuid>> {
        // A load or a merge that took one of them since keeps them all.
        const bool taken = std::ranges::any_of(ids, [&](const Uuid& taken_id) {
          return inflight->pin_count(taken_id) > 0 || inflight->is_doomed(taken_id);
        });
        return taken ? std::vector<Uuid>{} : ids;
      },
      save_unlink_budget, view.generation));
  TRY(const std::optional<std::uint64_t> free_now, storage->free_bytes(directory));
  if (free_now && *free_now < need) return Err(no_room(*free_now));
  return {};
}

Result<Core::Written> Core::write_snapshot(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors,
                                           Metadata metadata, const CompressionAlgo& compression) {
  const std::string directory = snapshot_directory(id);
  std::optional<Snapshot> base;
  Written written;
  catalogue->read([&](const Manifest& manifest) {
    if (const Snapshot* chosen = choose_base(manifest, step, *inflight, config.world_size)) {
      base = *chosen;
      written.base_pin.emplace(inflight->pin({chosen->id}));
    }
  });
  const Timestamp created_at = now_utc();
  TRY(RankEntry entry, save_rank_tensors(id, directory, base, std::move(tensors), metadata, step,
                                         created_at, compression));

  Snapshot& snapshot = written.snapshot;
  snapshot.id = id;
  snapshot.step = step;
  snapshot.created_at = created_at;
  snapshot.ranks.emplace(config.rank, std::move(entry));
  if (base) snapshot.base_snapshot_id = base->id;
  snapshot.metadata = std::move(metadata);
  snapshot.compression = compression;
  snapshot.finalized = true;
  return written;
}

Result<RankEntry> Core::save_rank_tensors(const Uuid& id, const std::string& directory,
                                          const std::optional<Snapshot>& base,
                                          std::vector<TensorData> tensors, const Metadata& metadata,
                                          std::uint64_t step, Timestamp created_at,
                                          std::optional<CompressionAlgo> compression,
                                          const PackGate& gate) {
  const CompressionAlgo level = compression.value_or(config.compression);
  std::optional<BaseCache> base_cache;
  if (base) {
    const auto rank_entry = base->ranks.find(config.rank);
    if (rank_entry != base->ranks.end()) {
      BaseCache cache;
      cache.pack_file = rank_entry->second.pack_file;
      cache.compression = base->compression;
      cache.storage = storage;
      for (const TensorEntry& record : rank_entry->second.tensors) {
        cache.entries.emplace(record.name, record);
      }
      {
        std::lock_guard lock(retained_mutex_);
        if (retained_base_ && retained_base_->snapshot_id == base->id) {
          cache.retained = retained_base_->base;
        }
      }
      base_cache = std::move(cache);
    }
  }

  if (!save_dtype_warned_.exchange(true) && !config.save_dtype.empty()) {
    warn_unmatched_patterns(config.save_dtype, tensors);
  }

  TRY(std::unique_ptr<PackStream> stream, PackStream::start(*storage, pack_key(directory, config.rank)));
  Result<PackLayout> pack = [&]() -> Result<PackLayout> {
    const SaveSettings settings{config.save_dtype, level, config.delta_max_ratio};
    // A tensor's copy goes as soon as it is encoded, unless it is to be
    // kept as the next base: the payloads waiting for the disk then take
    // the room of copies already freed, and a save holds little beyond
    // its copy.
    const bool retains = !base && config.keep_base_in_memory;
    TRY(EncodedRecords encoded,
        encode_rank(
            tensors, base_cache ? &*base_cache : nullptr, settings,
            [&](std::size_t record, ReusedBytes payload) { return stream->deliver(record, std::move(payload)); },
            [&](std::size_t input) {
              if (!retains) ReusedBytes().swap(tensors[input].data);
            }));
    std::vector<TensorEntry>& records = encoded.records;
    if (!encoded.lossy_casts.empty()) warn_lossy_casts(step, encoded.lossy_casts);

    if (retains) {
      std::shared_ptr<const RetainedBase> retained = retain_base(tensors, records);
      std::lock_guard lock(retained_mutex_);
      retained_base_ = RetainedSlot{id, std::move(retained)};
    }
    tensors.clear();
    tensors.shrink_to_fit();

    PackDescriptor descriptor;
    descriptor.snapshot_id = id;
    descriptor.step = step;
    descriptor.created_at = created_at;
    if (base) descriptor.base_snapshot_id = base->id;
    descriptor.metadata = metadata;
    descriptor.compression = level;
    descriptor.world_size = config.world_size;
    descriptor.rank.rank = config.rank;
    descriptor.rank.tensors = std::move(records);
    if (gate) TRY_VOID(gate());
    // Most payloads are on disk by now: what is timed is the tail of the
    // write, the descriptor, the header and the sync.
    return timed(Phase::PackWrite, [&] { return stream->finish(std::move(descriptor)); });
  }();
  if (!pack) {
    // The stream created the snapshot's directory; a failed save leaves
    // neither its pack nor an empty directory behind.
    stream.reset();
    (void)storage->remove_dir(directory);
    return Err(std::move(pack.error()));
  }
  return std::move(pack->descriptor.rank);
}

}  // namespace tarnwick
