#pragma once
// The one place drops are carried out: the catalogue edit that takes the
// records out, then the deletion of their files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "state/inflight.h"
#include "format/manifest.h"
#include "state/pending_deletes.h"
#include "state/set_aside_files.h"
#include "state/shared_manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// Waits up to budget until no reader pins any of the snapshots, then
// deletes their packs (and per-tensor objects of the older layout), queues
// every key for the remote and removes their directories; a snapshot whose
// files are all gone leaves the catalogue's dropped list. If readers
// outlast the budget nothing is deleted and one line says so; the files
// then stay listed as dropped, for start-up to delete. Never fails:
// deletion errors are ignored. Call without the manifest lock, and never
// from a pool worker: the readers waited for may need the pool.
//
// With set_aside, the files are only taken away from their keys
// (StorageBackend::set_aside) and their bytes are left in it, for a thread
// that nobody waits on to delete.
void unlink_snapshots(StorageBackend& storage, SharedManifest& catalogue, PendingDeletes& pending,
                      InFlight& inflight, const std::vector<Snapshot>& snapshots,
                      std::chrono::nanoseconds budget, SetAsideFiles* set_aside = nullptr);

// What drops are carried out on.
struct DropTarget {
  StorageBackend& storage;
  SharedManifest& catalogue;
  PendingDeletes& pending;
  InFlight& inflight;
};

// Edits an edit's draft (a new record, a finalization, nothing) and says
// which snapshots of the draft to drop; an error changes nothing.
using DropChange = std::function<Result<std::vector<Uuid>>(Manifest& draft)>;

// One catalogue edit applies change and takes the snapshots it names out of
// the draft, recording them as dropped; once that is written, their files
// are unlinked (see unlink_snapshots). With seen, nothing happens when the
// catalogue was replaced since that generation (the answer is then false).
// Returns the dropped records. Call from outside the pool, as
// unlink_snapshots.
Result<std::optional<std::vector<Snapshot>>> carry_out_drops(const DropTarget& target, const DropChange& change,
                                                             std::chrono::nanoseconds budget,
                                                             std::optional<std::uint64_t> seen = std::nullopt,
                                                             SetAsideFiles* set_aside = nullptr);

}  // namespace tarnwick
