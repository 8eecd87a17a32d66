/*
 * Decides which snapshots leave a catalogue and why, without touching storage. plan_retention
 * copies the catalogue into a Planner and appends any planned save. It then drops abandoned
 * snapshots, enforces the full and total caps, then the byte budget, recording each drop with its
 * reason in the order decided. With a planned save, it keeps only drops from whole groups that
 * hold none of the planned save, the current newest snapshot and its base, or a busy snapshot.
 * plan_deletion checks a manual delete, and rollback_lineage picks the protected full snapshots
 * that several steps share.
 */
#include "coordinator/retention.h"

#include <algorithm>

namespace tarnwick {
namespace {

bool is_full(const Snapshot& s) { return !s.base_snapshot_id.has_value(); }

std::uint64_t count_finalized(const Manifest& manifest, bool full_only) {
  return static_cast<std::uint64_t>(
      std::count_if(manifest.snapshots.begin(), manifest.snapshots.end(), [&](const Snapshot& s) {
        return s.finalized && (!full_only || is_full(s));
      }));
}

// The newest finalized snapshot (what load_latest returns) and the base it
// needs to load, when there is one.
std::unordered_set<Uuid> newest_and_its_base(const Manifest& manifest) {
  std::unordered_set<Uuid> ids;
  // Searching from the back makes the last finalized entry the newest, so the snapshot list is
  // treated as oldest first; an unfinalized tail entry is skipped.
  const auto newest = std::find_if(manifest.snapshots.rbegin(), manifest.snapshots.rend(),
                                   [](const Snapshot& s) { return s.finalized; });
  if (newest == manifest.snapshots.rend()) return ids;
  ids.insert(newest->id);
  if (newest->base_snapshot_id) ids.insert(*newest->base_snapshot_id);
  return ids;
}

// Group key: a delta maps to its base's id and a full snapshot to its own, so a full snapshot and
// its deltas share one key.
Uuid group_of(const Snapshot& s) { return s.base_snapshot_id.value_or(s.id); }

// The working copy the steps drop from, and the drops so far.
struct Planner {
  Manifest work;
  std::vector<Drop> drops;

  // Removes matching snapshots from the working copy and records each in list order, so later
  // steps neither count nor choose them.
  void drop_where(DropReason reason, const std::function<bool(const Snapshot&)>& doomed) {
    erase_if(work.snapshots, [&](const Snapshot& s) {
      if (!doomed(s)) return false;
      drops.push_back({s.id, reason});
      return true;
    });
  }
  void drop_one(DropReason reason, const Uuid& id) {
    drop_where(reason, [&](const Snapshot& s) { return s.id == id; });
  }
  // Takes the full snapshot and every snapshot based on it, unfinalized deltas included, since
  // those cannot load without it.
  void drop_group(DropReason reason, const Uuid& id) {
    drop_where(reason, [&](const Snapshot& s) { return s.id == id || s.base_snapshot_id == id; });
  }

  // The lineage and the newest pair are computed once, before any cap drops.
  void caps(const IsBusy& merging) {
    const RetentionPolicy& policy = work.retention;
    const std::unordered_set<Uuid> lineage = rollback_lineage(work);
    // Derived cap, e.g. 2 full snapshots with 3 deltas each gives 2 × (3 + 1) = 8.
    const std::uint64_t total_cap =
        policy.max_total_snapshots.value_or(policy.max_full_snapshots * (policy.max_deltas_per_full + 1));
    const std::unordered_set<Uuid> newest = newest_and_its_base(work);
    auto folded = [&](const Uuid& id) { return merging && merging(id); };
    // The newest snapshot and its base are spared only under a non-zero cap. Anything a merge is
    // folding is always spared, and so is a full snapshot with such a delta.
    auto spared = [&](std::uint64_t cap, const Uuid& id) {
      return (cap != 0 && newest.contains(id)) || folded(id) ||
             std::ranges::any_of(work.snapshots, [&](const Snapshot& s) {
               return s.base_snapshot_id == id && folded(s.id);
             });
    };
    auto unprotected_fulls = [&] {
      std::vector<Uuid> ids;
      for (const Snapshot& s : work.snapshots) {
        if (is_full(s) && s.finalized && !lineage.contains(s.id)) ids.push_back(s.id);
      }
      return ids;
    };

    const std::uint64_t full_cap = policy.max_full_snapshots;
    // Each pass recomputes candidates, oldest first, and drops one group. If every candidate is
    // spared the loop stops, even while still over the cap.
    while (count_finalized(work, true) > full_cap) {
      const std::vector<Uuid> candidates = unprotected_fulls();
      const auto victim = std::ranges::find_if(candidates, [&](const Uuid& id) { return !spared(full_cap, id); });
      if (victim == candidates.end()) break;
      drop_group(DropReason::MaxFullSnapshots, *victim);
    }

    // Single deltas go before any full group, since one delta drop costs only that snapshot.
    while (count_finalized(work, false) > total_cap) {
      const auto delta = std::ranges::find_if(work.snapshots, [&](const Snapshot& s) {
        return s.finalized && !is_full(s) && !spared(total_cap, s.id);
      });
      if (delta != work.snapshots.end()) {
        drop_one(DropReason::MaxTotalSnapshots, delta->id);
        continue;
      }
      // With a non-zero cap the last unprotected full snapshot always stays.
      const std::vector<Uuid> candidates = unprotected_fulls();
      // With no unprotected full left, nothing more can go, whatever the count.
      if (candidates.empty() || (total_cap != 0 && candidates.size() == 1)) break;
      const auto victim = std::ranges::find_if(candidates, [&](const Uuid& id) { return !spared(total_cap, id); });
      if (victim == candidates.end()) break;
      drop_group(DropReason::MaxTotalSnapshots, *victim);
    }
  }

  void budget(RetentionPlan& plan, const RetentionInputs& in) {
    // The planned save counts as planned_bytes, and any id missing from the byte map counts as 0.
    auto size_of = [&](const Uuid& id) -> std::uint64_t {
      if (in.planned && id == in.planned->id) return in.planned_bytes;
      if (in.bytes == nullptr) return 0;
      const auto found = in.bytes->find(id);
      return found == in.bytes->end() ? 0 : found->second;
    };
    const std::unordered_set<Uuid> lineage = rollback_lineage(work);
    const std::unordered_set<Uuid> newest = newest_and_its_base(work);
    // Unfinalized snapshots still in the working copy count toward kept_bytes, though the budget
    // never drops them by themselves.
    for (const Snapshot& s : work.snapshots) plan.kept_bytes += size_of(s.id);
    for (const Uuid& id : newest) plan.newest_bytes += size_of(id);
    const std::optional<std::uint64_t> limit = work.retention.max_store_bytes;
    // Without a limit or a byte map, only the totals are reported.
    if (!limit || in.bytes == nullptr) return;

    auto movable = [&](const Snapshot& s) {
      return s.finalized && !newest.contains(s.id) && !(in.busy && in.busy(s.id));
    };
    // A group may go only if its full snapshot and every delta on it are finalized, not the newest
    // pair, and not busy.
    auto group_movable = [&](const Snapshot& full) {
      if (!is_full(full) || !movable(full)) return false;
      return std::ranges::all_of(work.snapshots, [&](const Snapshot& s) {
        return s.base_snapshot_id != full.id || movable(s);
      });
    };
    // Order of choice: lineage groups first, then any other full group, then a lone delta; oldest
    // first in each. When nothing is movable the loop stops, possibly still over the limit.
    while (plan.kept_bytes > *limit) {
      const std::size_t before = drops.size();
      const auto& list = work.snapshots;
      auto victim = std::ranges::find_if(list, [&](const Snapshot& s) {
        return lineage.contains(s.id) && group_movable(s);
      });
      if (victim == list.end()) victim = std::ranges::find_if(list, group_movable);
      if (victim != list.end()) {
        drop_group(DropReason::MaxStoreBytes, victim->id);
      } else {
        victim = std::ranges::find_if(list, [&](const Snapshot& s) { return !is_full(s) && movable(s); });
        if (victim == list.end()) break;
        drop_one(DropReason::MaxStoreBytes, victim->id);
      }
      // Subtracts only this pass's drops; std::min keeps kept_bytes from wrapping below zero.
      for (std::size_t i = before; i < drops.size(); ++i) {
        plan.kept_bytes -= std::min(plan.kept_bytes, size_of(drops[i].id));
      }
    }
  }
};

}  // namespace

std::string_view reason_name(DropReason reason) {
  switch (reason) {
    case DropReason::Abandoned: return "abandoned";
    case DropReason::MaxFullSnapshots: return "max_full_snapshots";
    case DropReason::MaxTotalSnapshots: return "max_total_snapshots";
    case DropReason::MaxStoreBytes: return "max_store_bytes";
    case DropReason::Deleted: return "deleted";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::vector<Uuid> ids_of(const std::vector<Drop>& drops) {
  std::vector<Uuid> ids;
  ids.reserve(drops.size());
  for (const Drop& drop : drops) ids.push_back(drop.id);
  return ids;
}

std::unordered_set<Uuid> rollback_lineage(const Manifest& manifest) {
  std::unordered_set<Uuid> lineage;
  const LineageConfig& config = manifest.lineage;
  // A zero interval or count yields an empty lineage, which also avoids a modulo by zero.
  if (config.rollback_interval_steps == 0 || config.max_rollback_snapshots == 0) return lineage;
  // Walks newest to oldest. For example, with interval 1000 and max 2, full snapshots at steps
  // 3000, 2500, 2000 and 1000 yield 3000 and 2000.
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    if (lineage.size() >= config.max_rollback_snapshots) break;
    if (is_full(*it) && it->finalized && it->step % config.rollback_interval_steps == 0) {
      lineage.insert(it->id);
    }
  }
  return lineage;
}

RetentionPlan plan_retention(const Manifest& catalogue, const RetentionInputs& in) {
  Planner planner{catalogue, {}};
  // Appended last, so inside the planner the planned save is the newest snapshot.
  if (in.planned) planner.work.snapshots.push_back(*in.planned);
  planner.drop_where(DropReason::Abandoned,
                     [&](const Snapshot& s) { return !s.finalized && in.abandoned.contains(s.id); });
  planner.caps(in.merging);
  RetentionPlan plan;
  planner.budget(plan, in);
  plan.drops = std::move(planner.drops);
  if (!in.planned) return plan;

  // Taken from the catalogue without the planned save: the snapshot load_latest returns if the
  // save fails.
  const std::unordered_set<Uuid> newest = newest_and_its_base(catalogue);
  std::unordered_set<Uuid> held;
  // First pass marks the group of any drop that touches the planned save, the current newest pair
  // or a busy snapshot. The second pass removes every drop in a marked group, plus drops whose
  // snapshot cannot be found. Abandoned drops always stay.
  for (const Drop& drop : plan.drops) {
    if (drop.reason == DropReason::Abandoned) continue;
    const Snapshot* s = drop.id == in.planned->id ? in.planned : catalogue.find(drop.id);
    if (s == nullptr) continue;
    if (s->id == in.planned->id || newest.contains(s->id) || (in.busy && in.busy(s->id))) held.insert(group_of(*s));
  }
  std::erase_if(plan.drops, [&](const Drop& drop) {
    if (drop.reason == DropReason::Abandoned) return false;
    const Snapshot* s = drop.id == in.planned->id ? in.planned : catalogue.find(drop.id);
    return s == nullptr || held.contains(group_of(*s));
  });
  return plan;
}

Result<std::vector<Drop>> plan_deletion(const Manifest& catalogue, const Uuid& id, bool force,
                                        const IsBusy& merging) {
  const Snapshot* target = catalogue.find(id);
  if (target == nullptr) return Err(TarnwickError::checkpoint_not_found("Snapshot " + id.to_string()));
  const std::string name = "snapshot " + id.to_string() + " (step " + std::to_string(target->step) + ")";
  // The target and every snapshot based on it are dropped together.
  std::vector<Drop> drops{{id, DropReason::Deleted}};
  std::vector<const Snapshot*> deltas;
  for (const Snapshot& s : catalogue.snapshots) {
    if (s.base_snapshot_id == id) {
      deltas.push_back(&s);
      drops.push_back({s.id, DropReason::Deleted});
    }
  }
  // A merge on the target or any of its deltas refuses the delete, even with force.
  for (const Drop& drop : drops) {
    if (merging && merging(drop.id)) {
      return Err(TarnwickError::invalid_config("Not deleting " + name +
                                               ": a merge is folding it; try again once the merge is done"));
    }
  }
  if (force) return drops;
  const auto newest = std::find_if(catalogue.snapshots.rbegin(), catalogue.snapshots.rend(),
                                   [](const Snapshot& s) { return s.finalized; });
  if (newest != catalogue.snapshots.rend() && newest->id == id) {
    return Err(TarnwickError::invalid_config("Not deleting " + name +
                                             ": it is the newest snapshot, the one load_latest returns; "
                                             "pass force to delete it anyway"));
  }
  // deltas.back() is the last such delta in list order, reported as the newest.
  if (!deltas.empty()) {
    return Err(TarnwickError::invalid_config(
        "Not deleting " + name + ": " + std::to_string(deltas.size()) +
        " kept delta(s) need it as their base, the newest at step " + std::to_string(deltas.back()->step) +
        "; pass force to delete it with them"));
  }
  return drops;
}

}  // namespace tarnwick
