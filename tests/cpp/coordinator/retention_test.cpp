/*
 * Table-driven tests of plan_retention and plan_deletion over small synthetic manifests. Each case
 * describes its snapshots as Entry records, and manifest_of turns them into a Manifest in which
 * snapshot i carries id_for(i). The planner's drops are mapped back to those indexes with
 * index_of, so expectations read as plain numbers in drop order. Extra RetentionInputs supply
 * merging, busy and abandoned sets, per-snapshot byte sizes and a planned save. Each set lives in
 * a local that the input lambdas capture by reference for the duration of the call. Drop reasons
 * and deletion errors are checked as well as the dropped ids.
 */
#include "coordinator/retention.h"

#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Writes n big-endian into bytes 8 to 15, so index_of recovers it exactly; for n = 258, bytes 14
// and 15 hold 1 and 2. Byte 0 is set to 1 on every id, and index_of never reads it.
Uuid id_for(std::uint64_t n) {
  Uuid id;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  id.bytes[0] = 1;
  return id;
}

// A manifest from a compact description: each entry is a step, a base index
// (-1 for a full snapshot) and whether it is finalized. Snapshot i gets id
// id_for(i).
struct Entry {
  std::uint64_t step;
  // Index in the same entry list of this snapshot's base. Any negative value leaves
  // base_snapshot_id unset, making the snapshot a full.
  int base = -1;
  // Defaults to true, so most cases write only a step, or a step and a base.
  bool finalized = true;
};

// Builds snapshots in entry order, so manifest position, id_for index and Entry index coincide. A
// base index refers to that same numbering and is not checked against the list.
Manifest manifest_of(const std::vector<Entry>& entries, RetentionPolicy retention,
                     LineageConfig lineage) {
  Manifest manifest;
  manifest.retention = retention;
  manifest.lineage = lineage;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Snapshot s;
    s.id = id_for(i);
    s.step = entries[i].step;
    if (entries[i].base >= 0) s.base_snapshot_id = id_for(static_cast<std::uint64_t>(entries[i].base));
    s.finalized = entries[i].finalized;
    manifest.snapshots.push_back(s);
  }
  return manifest;
}

// Inverse of id_for: folds bytes 8 to 15 back into a number, most significant first, and ignores
// the other bytes.
std::uint64_t index_of(const Uuid& id) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | id.bytes[8 + i];
  return n;
}

// Keeps the planner's order, so tests assert both which snapshots go and in what sequence.
std::vector<std::uint64_t> indexes(const std::vector<Drop>& drops) {
  std::vector<std::uint64_t> out;
  for (const Drop& drop : drops) out.push_back(index_of(drop.id));
  return out;
}

// Lays out groups: each full at steps[f] is followed by deltas at steps[f]+100, +200 and so on,
// all based on that full. The last full gets deltas_after_last deltas instead of deltas_each. For
// steps {0, 5000} with 2 and 1, the result is 0 full, 1 and 2 deltas at 100 and 200, 3 full at
// 5000, and 4 a delta at 5100.
std::vector<Entry> fulls_with_deltas(std::vector<std::uint64_t> steps, int deltas_each,
                                     int deltas_after_last) {
  std::vector<Entry> entries;
  for (std::size_t f = 0; f < steps.size(); ++f) {
    // Index the full is about to take; every following delta in the group uses it as its base.
    const int base = static_cast<int>(entries.size());
    entries.push_back({steps[f]});
    const int n = f + 1 == steps.size() ? deltas_after_last : deltas_each;
    for (int d = 1; d <= n; ++d) entries.push_back({steps[f] + 100 * d, base});
  }
  return entries;
}

// Half-open, so range(10, 20) yields 10 through 19.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(Retention, TrimsByTheCapsWhileSparingTheLineage) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    RetentionPolicy retention;
    LineageConfig lineage;
    std::vector<std::uint64_t> removed;
  };
  const RetentionPolicy defaults;
  const LineageConfig default_lineage;
  auto total_cap = [](std::uint64_t cap) {
    RetentionPolicy r;
    r.max_total_snapshots = cap;
    return r;
  };
  auto full_cap = [](std::uint64_t cap) {
    RetentionPolicy r;
    r.max_full_snapshots = cap;
    return r;
  };
  // An interval of 0 turns the lineage off even with a non-zero count, which the case using it
  // relies on.
  const LineageConfig no_lineage{.rollback_interval_steps = 0, .max_rollback_snapshots = 3};
  // In the first case, fulls_with_deltas builds 51 snapshots: fulls at indexes 0, 10, 20, 30, 40
  // and 50, the first five with nine deltas each. The expected range(10, 20) removes the full at
  // step 5000 and its deltas, while the older full at step 0 stays as a lineage point.
  const Case cases[] = {
      {"defaults: the sixth full drops the oldest full outside the lineage with its deltas",
       fulls_with_deltas({0, 5000, 10000, 15000, 20000, 25000}, 9, 0), defaults, default_lineage,
       range(10, 20)},
      {"lineage of one keeps the newest rollback point",
       {{100}, {150}, {200}, {250}},
       full_cap(2),
       LineageConfig{.rollback_interval_steps = 100, .max_rollback_snapshots = 1},
       {0, 1}},
      {"total cap 3 takes the oldest deltas one at a time",
       fulls_with_deltas({1}, 0, 4), total_cap(3), default_lineage, {1, 2}},
      {"total cap 1 takes the older full", {{1}, {2}}, total_cap(1), default_lineage, {0}},
      {"total cap 1 keeps a lone full", {{1}}, total_cap(1), default_lineage, {}},
      {"total cap 0 takes everything outside the lineage",
       {{1}, {2, 0}, {3}, {10000}}, total_cap(0), default_lineage, {1, 0, 2}},
      {"an unfinalized delta leaves with its base",
       {{1}, {2, 0, false}, {3}}, full_cap(1), default_lineage,
       {0, 1}},
      {"unfinalized records are not counted",
       {{1}, {2, 0, false}, {3, -1, false}}, total_cap(1), default_lineage, {}},
      {"no lineage when the interval is 0",
       {{0}, {10000}, {20000}}, full_cap(1), no_lineage, {0, 1}},
      {"no lineage when the count is 0",
       {{0}, {10000}, {20000}}, full_cap(1),
       LineageConfig{.rollback_interval_steps = 10000, .max_rollback_snapshots = 0}, {0, 1}},
      {"total cap 1 keeps the newest delta and its base", {{1}, {2, 0}}, total_cap(1),
       default_lineage, {}},
      {"total cap 1 takes the older delta, never the newest", {{1}, {2, 0}, {3, 0}}, total_cap(1),
       default_lineage, {1}},
      {"total cap 1 with a new full takes the old group", {{1}, {2, 0}, {3}}, total_cap(1),
       default_lineage, {1, 0}},
      {"total cap 2 keeps the newest delta and its base", {{1}, {2, 0}, {3, 0}, {4, 0}},
       total_cap(2), default_lineage, {1, 2}},
      {"total cap 0 takes the newest delta too", {{1}, {2, 0}}, total_cap(0), default_lineage,
       {1, 0}},
      {"full cap 1 beside a rollback point keeps a new full", {{0}, {100}}, full_cap(1),
       default_lineage, {}},
      {"full cap 1 beside a rollback point keeps the base of a new delta",
       {{0}, {100}, {200, 1}}, full_cap(1), default_lineage, {}},
      {"full cap 1 takes the older group", {{1}, {2, 0}, {3}, {4, 2}}, full_cap(1),
       default_lineage, {0, 1}},
      {"full cap 0 takes the newest group too", {{1}, {2, 0}}, full_cap(0), default_lineage,
       {0, 1}},
      {"full cap 0 keeps only the rollback point", {{0}, {100, 0}}, full_cap(0),
       default_lineage, {1}},
      {"everything protected: nothing goes",
       {{0}, {10000}, {20000}}, full_cap(1), default_lineage, {}},
  };
  // Builds a fresh manifest per case and calls plan_retention with no extra inputs. The case name
  // is printed on a mismatch.
  for (const Case& c : cases) {
    const Manifest manifest = manifest_of(c.entries, c.retention, c.lineage);
    const RetentionPlan plan = plan_retention(manifest);
    EXPECT_EQ(indexes(plan.drops), c.removed) << c.name;
  }
}

// A merge reads the files of what it folds and drops those snapshots
// itself; a cap taking them first would fail the merge half-way.
TEST(Retention, CapsLeaveWhatAMergeFoldsToTheMerge) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::uint64_t> total_cap;
    std::vector<std::uint64_t> merging;
    std::vector<std::uint64_t> removed;
  };
  // In the last case, snapshots 1 to 4 are deltas of full 0. The total cap of 2 would start with
  // the oldest delta 1, but 1 is being merged, so 2 and 3 go instead, leaving 0, 1 and 4.
  const Case cases[] = {
      {"a full merge's group outlives the full cap", {{1}, {2, 0}, {3}}, std::nullopt, {0, 1}, {}},
      {"a stride merge's delta holds its base", {{1}, {2, 0}, {3}, {4, 2}}, std::nullopt, {1}, {}},
      {"merging in the newest group lets the old one go", {{1}, {2, 0}, {3}, {4, 2}, {5, 2}}, std::nullopt,
       {3}, {0, 1}},
      {"the total cap passes over merged deltas to the next", {{1}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, 2, {1},
       {2, 3}},
  };
  for (const Case& c : cases) {
    RetentionPolicy retention;
    // A full cap of 1 in every case, with the lineage off below, so only the caps and the merging
    // set decide.
    retention.max_full_snapshots = 1;
    // nullopt leaves the total count uncapped.
    retention.max_total_snapshots = c.total_cap;
    const Manifest manifest = manifest_of(c.entries, retention, LineageConfig{.rollback_interval_steps = 0});
    std::unordered_set<Uuid> merging;
    for (const std::uint64_t i : c.merging) merging.insert(id_for(i));
    RetentionInputs inputs;
    // The predicate reads the local set by reference, and the set lives until the end of the loop
    // iteration.
    inputs.merging = [&](const Uuid& id) { return merging.contains(id); };
    EXPECT_EQ(indexes(plan_retention(manifest, inputs).drops), c.removed) << c.name;
  }
}

TEST(Retention, MeetsTheByteBudgetLineageFirstThenOldGroupsThenDeltas) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::uint64_t> sizes;  // by index
    std::uint64_t budget;
    std::vector<std::uint64_t> busy;
    std::vector<std::uint64_t> removed;
    bool met;
  };
  // 0: rollback point (step 10000), 1: old full, 2: its delta, 3: newer full,
  // 4 and 5: its deltas, 5 being the newest.
  const std::vector<Entry> store = {{10000}, {10100}, {10200, 1}, {10300}, {10400, 3}, {10500, 3}};
  // The newest delta 5 and its base 3 hold 110 bytes between them, the least the budget can bring
  // the store down to.
  const std::vector<std::uint64_t> sizes = {100, 100, 10, 100, 10, 10};  // 330 in all
  // For budget 110: dropping the rollback point leaves 230, dropping the old group 1 and 2 leaves
  // 120, and dropping delta 4 leaves 110. With 2 busy its group stays, so dropping 0 and 4 only
  // reaches 220, and met is false for budget 200.
  const Case cases[] = {
      {"within budget: nothing goes", store, sizes, 330, {}, {}, true},
      {"the rollback point goes first", store, sizes, 300, {}, {0}, true},
      {"then the oldest full with its delta", store, sizes, 200, {}, {0, 1, 2}, true},
      {"then single deltas, never the newest or its base", store, sizes, 110, {}, {0, 1, 2, 4}, true},
      {"a budget below the newest and its base keeps them", store, sizes, 50, {}, {0, 1, 2, 4}, false},
      {"a pinned rollback point stays, the next group goes", store, sizes, 300, {0}, {1, 2}, true},
      {"a busy delta holds its whole group", store, sizes, 200, {2}, {0, 4}, false},
      {"an unfinalized delta holds its base",
       {{1}, {2, 0, false}, {3}}, {100, 10, 100}, 150, {}, {}, false},
      {"a newest full alone", {{1}, {2}}, {100, 100}, 10, {}, {0}, false},
  };
  for (const Case& c : cases) {
    RetentionPolicy no_caps;
    // A full cap of 100 keeps the count caps out of the way, so only the byte budget drives drops.
    no_caps.max_full_snapshots = 100;
    no_caps.max_store_bytes = c.budget;
    // Default lineage, under which snapshot 0 at step 10000 is the rollback point the cases
    // describe.
    const Manifest manifest = manifest_of(c.entries, no_caps, LineageConfig{});
    SnapshotBytes bytes;
    // Sizes are keyed by id_for(index), the same ids manifest_of assigned.
    for (std::size_t i = 0; i < c.sizes.size(); ++i) bytes[id_for(i)] = c.sizes[i];
    std::unordered_set<Uuid> busy;
    for (const std::uint64_t i : c.busy) busy.insert(id_for(i));
    RetentionInputs inputs;
    inputs.busy = [&](const Uuid& id) { return busy.contains(id); };
    inputs.bytes = &bytes;
    const RetentionPlan plan = plan_retention(manifest, inputs);
    EXPECT_EQ(indexes(plan.drops), c.removed) << c.name;
    // An unmet budget shows only as kept_bytes above the budget in the returned plan.
    EXPECT_EQ(plan.kept_bytes <= c.budget, c.met) << c.name;
    // Recomputes the kept total as all sizes minus the dropped ones, to check plan.kept_bytes
    // independently.
    std::uint64_t kept = 0;
    for (const Snapshot& s : manifest.snapshots) kept += bytes[s.id];
    for (const Drop& drop : plan.drops) kept -= bytes[drop.id];
    EXPECT_EQ(plan.kept_bytes, kept) << c.name;
  }
}

using Reason = DropReason;
using Expected = std::vector<std::pair<std::uint64_t, DropReason>>;

// Pairs each drop's index with its reason, in drop order.
Expected expected_of(const std::vector<Drop>& drops) {
  Expected out;
  for (const Drop& drop : drops) out.emplace_back(index_of(drop.id), drop.reason);
  return out;
}

std::unordered_set<Uuid> ids_at(const std::vector<std::uint64_t>& indexes) {
  std::unordered_set<Uuid> ids;
  for (const std::uint64_t i : indexes) ids.insert(id_for(i));
  return ids;
}

TEST(Retention, AbandonedSnapshotsGoFirstAndEveryDropSaysWhy) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    RetentionPolicy retention;
    std::vector<std::uint64_t> sizes;  // by index; a budget applies with them
    std::vector<std::uint64_t> abandoned;
    Expected drops;
  };
  // Builds a policy from a full cap plus optional total and byte limits; nullopt leaves that limit
  // off.
  auto policy = [](std::uint64_t full, std::optional<std::uint64_t> total, std::optional<std::uint64_t> bytes) {
    RetentionPolicy r;
    r.max_full_snapshots = full;
    r.max_total_snapshots = total;
    r.max_store_bytes = bytes;
    return r;
  };
  const RetentionPolicy loose = policy(100, std::nullopt, std::nullopt);
  // In the abandoned-packs case the three sizes sum to 300 against a budget of 200. Dropping the
  // abandoned 2 reaches 200 and nothing else goes. Without the abandonment, 2 still counts, so
  // full 0 goes for the budget instead.
  const Case cases[] = {
      {"an abandoned delta goes whatever the limits", {{1}, {2, 0, false}, {3, 0}}, loose, {}, {1},
       {{1, Reason::Abandoned}}},
      {"an unfinalized snapshot nobody gave up on stays", {{1}, {2, 0, false}, {3, 0}}, loose, {}, {}, {}},
      {"a finalized snapshot is never abandoned", {{1}, {2, 0}}, loose, {}, {0, 1}, {}},
      {"the full cap names itself", {{1}, {2, 0}, {3}}, policy(1, std::nullopt, std::nullopt), {}, {},
       {{0, Reason::MaxFullSnapshots}, {1, Reason::MaxFullSnapshots}}},
      {"the total cap names itself", {{1}, {2, 0}, {3, 0}, {4, 0}}, policy(100, 2, std::nullopt), {}, {},
       {{1, Reason::MaxTotalSnapshots}, {2, Reason::MaxTotalSnapshots}}},
      {"the budget names itself", {{1}, {2}}, policy(100, std::nullopt, 150), {100, 100}, {},
       {{0, Reason::MaxStoreBytes}}},
      {"an abandoned snapshot's packs count, and go before anything else",
       {{1}, {2}, {3, -1, false}}, policy(100, std::nullopt, 200), {100, 100, 100}, {2},
       {{2, Reason::Abandoned}}},
      {"packs of a snapshot still being written count against the budget",
       {{1}, {2}, {3, -1, false}}, policy(100, std::nullopt, 200), {100, 100, 100}, {},
       {{0, Reason::MaxStoreBytes}}},
      {"a cap of 1 keeps the newest delta and its base, the budget too",
       {{1}, {2, 0}, {3, 0}}, policy(1, 1, 10), {100, 100, 100}, {},
       {{1, Reason::MaxTotalSnapshots}}},
  };
  for (const Case& c : cases) {
    const Manifest manifest = manifest_of(c.entries, c.retention, LineageConfig{});
    SnapshotBytes bytes;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) bytes[id_for(i)] = c.sizes[i];
    RetentionInputs inputs;
    // With no sizes, no byte table is passed, so the byte limit plays no part.
    inputs.bytes = c.sizes.empty() ? nullptr : &bytes;
    // Only unfinalized snapshots act on this set; the case marking finalized 0 and 1 expects no
    // drops.
    inputs.abandoned = ids_at(c.abandoned);
    EXPECT_EQ(expected_of(plan_retention(manifest, inputs).drops), c.drops) << c.name;
  }
}

TEST(Retention, DropsMadeBeforeASaveSpareWhatAFailedSaveWouldNeed) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    Entry planned;
    std::vector<std::uint64_t> busy;
    Expected drops;
  };
  // In the first case, full 0 goes before the save under the full cap of 1, since full 1 remains
  // whether or not delta 99 is written. In the last case, the planned full would push out group 0
  // and 1, but 1 is the newest snapshot, so it stays until the save lands.
  const Case cases[] = {
      {"an older group goes early", {{1}, {2}, {3, 1}}, {4, 1}, {}, {{0, Reason::MaxFullSnapshots}}},
      {"a pinned or claimed group stays", {{1}, {2}, {3, 1}}, {4, 1}, {0}, {}},
      {"the group of the newest snapshot stays although the save would drop it",
       {{1}, {2, 0}}, {3}, {}, {}},
  };
  RetentionPolicy retention;
  retention.max_full_snapshots = 1;
  for (const Case& c : cases) {
    const Manifest manifest = manifest_of(c.entries, retention, LineageConfig{});
    Snapshot planned;
    // id 99 lies outside the indexes any case's entries use.
    planned.id = id_for(99);
    planned.step = c.planned.step;
    if (c.planned.base >= 0) planned.base_snapshot_id = id_for(static_cast<std::uint64_t>(c.planned.base));
    planned.finalized = true;
    const std::unordered_set<Uuid> busy = ids_at(c.busy);
    RetentionInputs inputs;
    inputs.busy = [&](const Uuid& id) { return busy.contains(id); };
    // Lets the planner see the save about to be made, along with planned_bytes.
    inputs.planned = &planned;
    inputs.planned_bytes = 10;
    const RetentionPlan plan = plan_retention(manifest, inputs);
    EXPECT_EQ(expected_of(plan.drops), c.drops) << c.name;
  }
}

TEST(Retention, DeletingByIdRefusesWhatLoadingStillNeedsUnlessForced) {
  struct Case {
    const char* name;
    std::uint64_t target;
    bool force;
    std::vector<std::uint64_t> merging;
    std::vector<std::uint64_t> drops;  // empty: refused
    std::string error;
  };
  // 0: full, 1: its delta, 2: newer full, 3: its delta, the newest.
  const Manifest manifest = manifest_of({{1}, {2, 0}, {3}, {4, 2}}, RetentionPolicy{}, LineageConfig{});
  // Errors are matched by substring, so the unknown-id case checks only the "Snapshot " prefix of
  // the message.
  const Case cases[] = {
      {"an old delta", 1, false, {}, {1}, ""},
      {"a base with a kept delta", 0, false, {}, {}, "1 kept delta(s) need it as their base, the newest at step 2; pass force"},
      {"a base, forced, takes its deltas", 0, true, {}, {0, 1}, ""},
      {"the newest snapshot", 3, false, {}, {}, "it is the newest snapshot, the one load_latest returns"},
      {"the newest snapshot, forced", 3, true, {}, {3}, ""},
      {"a snapshot being merged, even forced", 1, true, {1}, {}, "a merge is folding it"},
      {"an unknown id", 42, true, {}, {}, "Snapshot "},
  };
  for (const Case& c : cases) {
    const std::unordered_set<Uuid> merging = ids_at(c.merging);
    // plan_deletion takes the target, the force flag and a merging predicate, and returns either
    // the drops or an error.
    Result<std::vector<Drop>> planned =
        plan_deletion(manifest, id_for(c.target), c.force, [&](const Uuid& id) { return merging.contains(id); });
    // A non-empty expected error selects the refusal branch, whatever the drops field holds.
    if (c.error.empty()) {
      ASSERT_TRUE(planned.has_value()) << c.name << ": " << planned.error().display();
      EXPECT_EQ(indexes(*planned), c.drops) << c.name;
    } else {
      ASSERT_FALSE(planned.has_value()) << c.name;
      EXPECT_NE(planned.error().display().find(c.error), std::string::npos) << c.name << ": " << planned.error().display();
    }
  }
}

}  // namespace
}  // namespace tarnwick
