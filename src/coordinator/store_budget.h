#pragma once
// The byte budget of a store (the manifest's retention.max_store_bytes) and
// the room a save makes before it writes its pack.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "coordinator/retention.h"
#include "format/manifest.h"
#include "state/inflight.h"
#include "state/pending_deletes.h"
#include "state/shared_manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// The bytes the files of each listed snapshot take: its packs, or for the
// older layout its per-tensor objects. A file that cannot be measured
// counts as its recorded compressed size.
SnapshotBytes stored_bytes(const Manifest& manifest, StorageBackend& storage);

// The bytes the packs of one snapshot take (see stored_bytes).
std::uint64_t stored_bytes(const Snapshot& snapshot, StorageBackend& storage);

// Drops snapshots until the manifest's budget is met (nothing without a
// budget), sparing those pinned by a reader or claimed by a merge; prints
// one line when the budget cannot be met. Returns the removed records: the
// caller writes the manifest (an edit's draft) and unlinks them.
std::vector<Snapshot> trim_to_store_budget(Manifest& manifest, StorageBackend& storage,
                                           InFlight& inflight);

// What this rank's pack of the last finalized snapshot of the same kind
// (full or delta) takes; none when there is none.
std::optional<std::uint64_t> previous_pack_bytes(const Manifest& manifest, bool full,
                                                 std::uint32_t rank, StorageBackend& storage);

// What retention (the caps, then the budget) would drop once planned, a
// save whose pack takes about planned_bytes, is recorded. Whole groups (a
// full snapshot and its deltas) are left out when they hold the current
// newest snapshot or its base, or a snapshot being read or merged: dropping
// early must not cost what a failed save would have kept. The manifest (a
// copy of the catalogue's, or an edit's draft) is not changed.
std::vector<Snapshot> drops_before_save(const Manifest& manifest, const Snapshot& planned,
                                        std::uint64_t planned_bytes, StorageBackend& storage,
                                        InFlight& inflight);

// The budget applied after a merge: when the store is over it, one
// catalogue edit trims it (nothing changes if the write fails or the
// catalogue was replaced meanwhile), then what it dropped is unlinked. Call
// from a thread that may wait for readers (not a pool worker).
void enforce_store_budget(StorageBackend& storage, SharedManifest& catalogue,
                          PendingDeletes& pending, InFlight& inflight,
                          std::chrono::nanoseconds unlink_budget);

}  // namespace tarnwick
