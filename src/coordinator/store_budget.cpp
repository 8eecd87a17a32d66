#include "coordinator/store_budget.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "merger/unlink.h"

namespace tarnwick {

std::uint64_t stored_bytes(const Snapshot& snapshot, StorageBackend& storage) {
  std::uint64_t total = 0;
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
  return [&inflight](const Uuid& id) { return inflight.pin_count(id) > 0 || inflight.is_doomed(id); };
}

}  // namespace

std::optional<std::uint64_t> previous_pack_bytes(const Manifest& manifest, bool full,
                                                 std::uint32_t rank, StorageBackend& storage) {
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    if (!it->finalized || it->base_snapshot_id.has_value() == full) continue;
    const auto entry = it->ranks.find(rank);
    if (entry == it->ranks.end() || !entry->second.pack_file) continue;
    Result<std::uint64_t> size = storage.size(*entry->second.pack_file);
    return size ? *size : entry->second.total_compressed;
  }
  return std::nullopt;
}

std::vector<Snapshot> drops_before_save(const Manifest& manifest, const Snapshot& planned,
                                        std::uint64_t planned_bytes, StorageBackend& storage,
                                        InFlight& inflight) {
  Manifest after = manifest;
  after.snapshots.push_back(planned);
  std::vector<Snapshot> removed = trim_by_retention(after);
  if (after.retention.max_store_bytes) {
    SnapshotBytes bytes = stored_bytes(after, storage);
    bytes[planned.id] = planned_bytes;
    BudgetTrim trim = trim_to_budget(after, *after.retention.max_store_bytes, bytes, busy_in(inflight));
    for (Snapshot& s : trim.removed) removed.push_back(std::move(s));
  }
  const std::unordered_set<Uuid> newest = newest_and_its_base(manifest);
  const IsBusy busy = busy_in(inflight);
  auto group = [](const Snapshot& s) { return s.base_snapshot_id.value_or(s.id); };
  std::unordered_set<Uuid> held;
  for (const Snapshot& s : removed) {
    if (s.id == planned.id || newest.contains(s.id) || busy(s.id)) held.insert(group(s));
  }
  std::erase_if(removed, [&](const Snapshot& s) { return held.contains(group(s)); });
  return removed;
}

std::vector<Snapshot> trim_to_store_budget(Manifest& manifest, StorageBackend& storage,
                                           InFlight& inflight) {
  if (!manifest.retention.max_store_bytes) return {};
  const std::uint64_t budget = *manifest.retention.max_store_bytes;
  BudgetTrim trim = trim_to_budget(manifest, budget, stored_bytes(manifest, storage), busy_in(inflight));
  if (trim.kept_bytes > budget) {
    if (trim.newest_bytes > budget) {
      std::fprintf(stderr,
                   "[Tarnwick] max_store_bytes is %llu but the newest snapshot and the base it needs "
                   "take %llu bytes: they are kept, and the store holds %llu bytes\n",
                   static_cast<unsigned long long>(budget), static_cast<unsigned long long>(trim.newest_bytes),
                   static_cast<unsigned long long>(trim.kept_bytes));
    } else {
      std::fprintf(stderr,
                   "[Tarnwick] the store holds %llu bytes, over max_store_bytes %llu: what is left to "
                   "drop is being read, merged or written; the next save or merge tries again\n",
                   static_cast<unsigned long long>(trim.kept_bytes), static_cast<unsigned long long>(budget));
    }
  }
  return std::move(trim.removed);
}

void enforce_store_budget(StorageBackend& storage, SharedManifest& catalogue, PendingDeletes& pending,
                          InFlight& inflight, std::chrono::nanoseconds unlink_budget) {
  const SharedManifest::View view = catalogue.current();
  const std::optional<std::uint64_t> budget = view.manifest.retention.max_store_bytes;
  if (!budget) return;
  std::uint64_t total = 0;
  for (const auto& [id, bytes] : stored_bytes(view.manifest, storage)) total += bytes;
  if (total <= *budget) return;

  std::vector<Snapshot> removed;
  Result<bool> edited = catalogue.edit_unless_replaced(view.generation, storage, [&](Manifest& draft) -> Result<void> {
    removed = trim_to_store_budget(draft, storage, inflight);
    mark_dropped(draft, removed);
    return {};
  });
  if (!edited) {
    std::fprintf(stderr, "[Tarnwick merger] keeping the store within max_store_bytes failed: %s\n",
                 edited.error().display().c_str());
    return;
  }
  if (*edited) unlink_snapshots(storage, catalogue, pending, inflight, removed, unlink_budget);
}

}  // namespace tarnwick
