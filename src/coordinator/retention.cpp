#include "coordinator/retention.h"

#include <algorithm>
#include <unordered_set>

namespace tarnwick {
namespace {

bool is_full(const Snapshot& s) { return !s.base_snapshot_id.has_value(); }

std::uint64_t count_finalized(const Manifest& manifest, bool full_only) {
  return static_cast<std::uint64_t>(
      std::count_if(manifest.snapshots.begin(), manifest.snapshots.end(), [&](const Snapshot& s) {
        return s.finalized && (!full_only || is_full(s));
      }));
}

void append(std::vector<Snapshot>& to, std::vector<Snapshot> from) {
  for (Snapshot& s : from) to.push_back(std::move(s));
}

}  // namespace

std::unordered_set<Uuid> rollback_lineage(const Manifest& manifest) {
  std::unordered_set<Uuid> lineage;
  const LineageConfig& config = manifest.lineage;
  if (config.rollback_interval_steps == 0 || config.max_rollback_snapshots == 0) return lineage;
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    if (lineage.size() >= config.max_rollback_snapshots) break;
    if (is_full(*it) && it->finalized && it->step % config.rollback_interval_steps == 0) {
      lineage.insert(it->id);
    }
  }
  return lineage;
}

std::unordered_set<Uuid> newest_and_its_base(const Manifest& manifest) {
  std::unordered_set<Uuid> ids;
  const auto newest = std::find_if(manifest.snapshots.rbegin(), manifest.snapshots.rend(),
                                   [](const Snapshot& s) { return s.finalized; });
  if (newest == manifest.snapshots.rend()) return ids;
  ids.insert(newest->id);
  if (newest->base_snapshot_id) ids.insert(*newest->base_snapshot_id);
  return ids;
}

std::vector<Snapshot> remove_snapshots(Manifest& manifest, const std::vector<Uuid>& ids) {
  const std::unordered_set<Uuid> doomed(ids.begin(), ids.end());
  std::vector<Snapshot> removed;
  erase_if(manifest.snapshots, [&](const Snapshot& s) {
    if (!doomed.contains(s.id)) return false;
    removed.push_back(s);
    return true;
  });
  return removed;
}

std::vector<Snapshot> remove_snapshot_group(Manifest& manifest, const Uuid& id) {
  std::vector<Uuid> group;
  for (const Snapshot& s : manifest.snapshots) {
    if (s.id == id || s.base_snapshot_id == id) group.push_back(s.id);
  }
  return remove_snapshots(manifest, group);
}

std::vector<Snapshot> trim_by_retention(Manifest& manifest) {
  const RetentionPolicy& policy = manifest.retention;
  const std::unordered_set<Uuid> lineage = rollback_lineage(manifest);
  const std::uint64_t total_cap = policy.max_total_snapshots.value_or(
      policy.max_full_snapshots * (policy.max_deltas_per_full + 1));
  // A cap of 0 keeps its meaning: nothing but the lineage stays, the newest
  // snapshot included.
  const std::unordered_set<Uuid> newest = newest_and_its_base(manifest);
  auto spared = [&](std::uint64_t cap, const Uuid& id) { return cap != 0 && newest.contains(id); };
  std::vector<Snapshot> removed;

  auto unprotected_fulls = [&] {
    std::vector<Uuid> ids;
    for (const Snapshot& s : manifest.snapshots) {
      if (is_full(s) && s.finalized && !lineage.contains(s.id)) ids.push_back(s.id);
    }
    return ids;
  };

  const std::uint64_t full_cap = policy.max_full_snapshots;
  while (count_finalized(manifest, true) > full_cap) {
    const std::vector<Uuid> candidates = unprotected_fulls();
    const auto victim = std::ranges::find_if(candidates, [&](const Uuid& id) { return !spared(full_cap, id); });
    if (victim == candidates.end()) break;
    append(removed, remove_snapshot_group(manifest, *victim));
  }

  while (count_finalized(manifest, false) > total_cap) {
    const auto delta = std::find_if(manifest.snapshots.begin(), manifest.snapshots.end(), [&](const Snapshot& s) {
      return s.finalized && !is_full(s) && !spared(total_cap, s.id);
    });
    if (delta != manifest.snapshots.end()) {
      append(removed, remove_snapshots(manifest, {delta->id}));
      continue;
    }
    // With a non-zero cap the last unprotected full snapshot always stays.
    const std::vector<Uuid> candidates = unprotected_fulls();
    if (candidates.empty() || (total_cap != 0 && candidates.size() == 1)) break;
    const auto victim = std::ranges::find_if(candidates, [&](const Uuid& id) { return !spared(total_cap, id); });
    if (victim == candidates.end()) break;
    append(removed, remove_snapshot_group(manifest, *victim));
  }
  return removed;
}

BudgetTrim trim_to_budget(Manifest& manifest, std::uint64_t budget, const SnapshotBytes& bytes,
                          const IsBusy& busy) {
  auto size_of = [&](const Uuid& id) {
    const auto found = bytes.find(id);
    return found == bytes.end() ? std::uint64_t{0} : found->second;
  };
  const std::unordered_set<Uuid> lineage = rollback_lineage(manifest);
  const std::unordered_set<Uuid> newest = newest_and_its_base(manifest);
  BudgetTrim trim;
  for (const Snapshot& s : manifest.snapshots) trim.kept_bytes += size_of(s.id);
  for (const Uuid& id : newest) trim.newest_bytes += size_of(id);

  auto movable = [&](const Snapshot& s) { return s.finalized && !newest.contains(s.id) && !busy(s.id); };
  auto group_movable = [&](const Snapshot& full) {
    if (!is_full(full) || !movable(full)) return false;
    return std::ranges::all_of(manifest.snapshots, [&](const Snapshot& s) {
      return s.base_snapshot_id != full.id || movable(s);
    });
  };
  auto drop = [&](std::vector<Snapshot> gone) {
    for (Snapshot& s : gone) {
      trim.kept_bytes -= std::min(trim.kept_bytes, size_of(s.id));
      trim.removed.push_back(std::move(s));
    }
  };

  while (trim.kept_bytes > budget) {
    const auto& list = manifest.snapshots;
    auto victim = std::ranges::find_if(list, [&](const Snapshot& s) {
      return lineage.contains(s.id) && group_movable(s);
    });
    if (victim == list.end()) victim = std::ranges::find_if(list, group_movable);
    if (victim != list.end()) {
      drop(remove_snapshot_group(manifest, victim->id));
      continue;
    }
    victim = std::ranges::find_if(list, [&](const Snapshot& s) { return !is_full(s) && movable(s); });
    if (victim == list.end()) break;
    drop(remove_snapshots(manifest, {victim->id}));
  }
  return trim;
}

}  // namespace tarnwick
