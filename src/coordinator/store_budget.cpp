/*
 * Measures what each snapshot's files take in storage and feeds those sizes to plan_retention when
 * the manifest sets a byte budget. Sizes come from the backend where it answers and otherwise fall
 * back to the recorded compressed size. plan_for_store fills in busy and merging callbacks from
 * InFlight and prints one line when the plan still exceeds the budget.
 */
#include "coordinator/store_budget.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "format/pack.h"

namespace tarnwick {

std::uint64_t stored_bytes(const Snapshot& snapshot, StorageBackend& storage) {
  std::uint64_t total = 0;
  // An unfinalized snapshot counts every .pack under its directory; a failed listing or size adds
  // nothing.
  if (!snapshot.finalized) {
    for (const std::string& key : storage.list(snapshot_directory(snapshot.id)).value_or(std::vector<std::string>{})) {
      if (key.ends_with(".pack")) total += storage.size(key).value_or(0);
    }
  }
  // A rank with one pack file counts that file; otherwise each tensor with its own file counts,
  // and tensors without a filename are skipped.
  for (const auto& [rank, entry] : snapshot.ranks) {
    if (entry.pack_file) {
      Result<std::uint64_t> size = storage.size(*entry.pack_file);
      total += size ? *size : entry.total_compressed;
      continue;
    }
    for (const TensorEntry& record : entry.tensors) {
      if (!record.filename) continue;
      Result<std::uint64_t> size = storage.size(*record.filename);
      total += size ? *size : record.compressed_size;
    }
  }
  return total;
}

SnapshotBytes stored_bytes(const Manifest& manifest, StorageBackend& storage) {
  SnapshotBytes bytes;
  for (const Snapshot& snapshot : manifest.snapshots) bytes[snapshot.id] = stored_bytes(snapshot, storage);
  return bytes;
}

namespace {

IsBusy busy_in(InFlight& inflight) {
  // A snapshot pinned by a reader or marked doomed counts as busy.
  return [&inflight](const Uuid& id) { return inflight.pin_count(id) > 0 || inflight.is_doomed(id); };
}

}  // namespace

std::optional<std::uint64_t> previous_pack_bytes(const Manifest& manifest, bool full,
                                                 std::uint32_t rank, StorageBackend& storage) {
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    // Walks newest first. has_value() == full skips deltas when full is true: a delta has a base,
    // so true == true.
    if (!it->finalized || it->base_snapshot_id.has_value() == full) continue;
    const auto entry = it->ranks.find(rank);
    if (entry == it->ranks.end() || !entry->second.pack_file) continue;
    Result<std::uint64_t> size = storage.size(*entry->second.pack_file);
    return size ? *size : entry->second.total_compressed;
  }
  return std::nullopt;
}

RetentionPlan plan_for_store(const Manifest& manifest, StorageBackend& storage, InFlight& inflight,
                             RetentionInputs inputs) {
  // Callbacks the caller gave are kept; only missing ones are taken from inflight.
  if (!inputs.busy) inputs.busy = busy_in(inflight);
  if (!inputs.merging) inputs.merging = [&inflight](const Uuid& id) { return inflight.is_doomed(id); };
  SnapshotBytes bytes;
  const std::optional<std::uint64_t> budget = manifest.retention.max_store_bytes;
  // Without a budget, no storage is measured and inputs.bytes stays as given.
  if (budget) {
    bytes = stored_bytes(manifest, storage);
    inputs.bytes = &bytes;
  }
  const RetentionPlan plan = plan_retention(manifest, inputs);
  // Quiet when there is no budget, when inputs.planned is set, or when the kept bytes fit;
  // otherwise one of the two lines below explains why the store stays over.
  if (!budget || inputs.planned || plan.kept_bytes <= *budget) return plan;
  if (plan.newest_bytes > *budget) {
    std::fprintf(stderr,
                 "[Tarnwick] max_store_bytes is %llu but the newest snapshot and the base it needs "
                 "take %llu bytes: they are kept, and the store holds %llu bytes\n",
                 static_cast<unsigned long long>(*budget), static_cast<unsigned long long>(plan.newest_bytes),
                 static_cast<unsigned long long>(plan.kept_bytes));
  } else {
    std::fprintf(stderr,
                 "[Tarnwick] the store holds %llu bytes, over max_store_bytes %llu: what is left to "
                 "drop is being read, merged or written; the next save or merge tries again\n",
                 static_cast<unsigned long long>(plan.kept_bytes), static_cast<unsigned long long>(*budget));
  }
  return plan;
}

}  // namespace tarnwick
