#pragma once
// Which snapshots leave the manifest when it outgrows its limits. Pure
// functions on a manifest the caller holds locked; files are not touched.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/manifest.h"
#include "format/uuid.h"

namespace tarnwick {

// Removes every record whose id is in ids, keeping the others in order;
// returns the removed records in list order.
std::vector<Snapshot> remove_snapshots(Manifest& manifest, const std::vector<Uuid>& ids);

// Removes the record with id and every record based on it.
std::vector<Snapshot> remove_snapshot_group(Manifest& manifest, const Uuid& id);

// The newest finalized snapshot (what load_latest returns) and the base it
// needs to load, when there is one.
std::unordered_set<Uuid> newest_and_its_base(const Manifest& manifest);

// The newest finalized full snapshots whose step is a multiple of the
// rollback interval: far-apart points a long run can still roll back to.
std::unordered_set<Uuid> rollback_lineage(const Manifest& manifest);

// Trims the manifest by its own retention and lineage settings: the
// full-snapshot cap, then the total cap, sparing the rollback lineage. A
// non-zero cap also spares the newest finalized snapshot and its base, so a
// save is never the one its own retention throws away; a cap of 0 keeps
// nothing but the lineage. Returns the removed records in the order they
// were removed.
std::vector<Snapshot> trim_by_retention(Manifest& manifest);

// The bytes each listed snapshot's files take in the store, by id.
using SnapshotBytes = std::unordered_map<Uuid, std::uint64_t>;

// Whether a snapshot is being read or merged right now.
using IsBusy = std::function<bool(const Uuid&)>;

struct BudgetTrim {
  std::vector<Snapshot> removed;   // in the order they were removed
  std::uint64_t kept_bytes = 0;    // what the listed snapshots take afterwards
  std::uint64_t newest_bytes = 0;  // of which the newest snapshot and its base
};

// Drops snapshots until the listed ones take at most budget bytes: the
// rollback lineage's full snapshots with their deltas, oldest first; then
// the other full snapshots with their deltas, oldest first; then single
// deltas, oldest first. Never takes the newest finalized snapshot or its
// base, an unfinalized or busy snapshot, nor a full snapshot whose deltas
// include one of those. Stops when nothing more may go.
BudgetTrim trim_to_budget(Manifest& manifest, std::uint64_t budget, const SnapshotBytes& bytes,
                          const IsBusy& busy);

}  // namespace tarnwick
