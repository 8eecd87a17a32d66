#pragma once
// Deleting the files of snapshots that have left the manifest.

#include <chrono>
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

}  // namespace tarnwick
