// The single-rank save path:
// 1. Under the manifest lock, choose the base (the newest finalized full
//    snapshot unless the step gap, the delta count or a pending merge call
//    for a new full one) and pin it.
// 2. Encode the tensors against it while their payloads stream into the
//    rank's pack, which is published atomically once complete.
// 3. Only then, under the manifest lock, append the snapshot, apply
//    retention (recording what it dropped) and replace manifest.json
//    atomically.
// 4. Outside the pool, unlink the dropped snapshots once no load reads them.
// A crash before 3 leaves a complete, unrecorded pack for start-up
// recovery; a crash after 3 leaves dropped snapshots that start-up deletes.
// Steps 1-3 run on the pool and 4 on the calling thread: a load that pinned
// a dropped snapshot needs the pool to finish, so waiting for it while
// holding a worker could stall for the whole unlink budget.

#include <chrono>
#include <cstdio>
#include <string>

#include "coordinator/base_choice.h"
#include "coordinator/core.h"
#include "state/pack_stream.h"
#include "format/pack.h"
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

}  // namespace

Result<void> Core::save_sync(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors,
                             Metadata metadata) {
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t raw = 0;
  for (const TensorData& tensor : tensors) raw += tensor.data.size();
  TRY(const std::vector<Snapshot> dropped, run_in_pool([&] {
        return record_snapshot(id, step, std::move(tensors), std::move(metadata));
      }));
  unlink_snapshots(*storage, *catalogue, *pending_deletes, *inflight, dropped, save_unlink_budget);
  if (merger) merger->notify();
  if (syncer) syncer->notify_save();
  print_save_report("step " + std::to_string(step), std::chrono::steady_clock::now() - started, raw);
  return {};
}

Result<std::vector<Snapshot>> Core::record_snapshot(const Uuid& id, std::uint64_t step,
                                                    std::vector<TensorData> tensors,
                                                    Metadata metadata) {
  const std::string directory = snapshot_directory(id);
  std::optional<Snapshot> base;
  std::optional<PinGuard> base_pin;
  {
    std::lock_guard lock(catalogue->mutex);
    if (const Snapshot* chosen = choose_base(catalogue->manifest, step, *inflight)) {
      base = *chosen;
      base_pin.emplace(inflight->pin({chosen->id}));
    }
  }
  const Timestamp created_at = now_utc();
  TRY(RankEntry entry, save_rank_tensors(id, directory, base, std::move(tensors), metadata, step,
                                         created_at));

  Snapshot snapshot;
  snapshot.id = id;
  snapshot.step = step;
  snapshot.created_at = created_at;
  snapshot.ranks.emplace(config.rank, std::move(entry));
  if (base) snapshot.base_snapshot_id = base->id;
  snapshot.metadata = std::move(metadata);
  snapshot.compression = config.compression;
  snapshot.finalized = true;

  std::lock_guard lock(catalogue->mutex);
  catalogue->manifest.snapshots.push_back(std::move(snapshot));
  return apply_retention();
}

Result<RankEntry> Core::save_rank_tensors(const Uuid& id, const std::string& directory,
                                          const std::optional<Snapshot>& base,
                                          std::vector<TensorData> tensors, const Metadata& metadata,
                                          std::uint64_t step, Timestamp created_at,
                                          const PackGate& gate) {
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
    const SaveSettings settings{config.save_dtype, config.compression, config.delta_max_ratio};
    TRY(std::vector<TensorEntry> records,
        encode_rank(tensors, base_cache ? &*base_cache : nullptr, settings,
                    [&](std::size_t record, ReusedBytes payload) { return stream->deliver(record, std::move(payload)); }));

    if (!base && config.keep_base_in_memory) {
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
    descriptor.compression = config.compression;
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
