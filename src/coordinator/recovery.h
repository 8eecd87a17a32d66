#pragma once
// Start-up repair of a store left behind by a killed process.

#include <string>
#include <vector>

#include "format/manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// Looks at every directory under "snapshots/" that is named by a UUID the
// manifest does not know. Those of snapshots the manifest lists as dropped
// have their files deleted. Any other one whose packs are complete and
// verify is added to manifest as a finalized snapshot (kept only when its
// base, if it has one, is in the manifest); every other one has its files
// deleted. Temporary files of interrupted writes are deleted too. When
// anything was added or the dropped list changed, the manifest is sorted by
// step and written to manifest.json. Never fails: problems are reported as single lines on
// standard error and start-up carries on.
//
// Returns the store keys the remote mirror may still hold although the
// store no longer does: the files deleted here, and the packs of the
// snapshots taken off the dropped list (an earlier run may have deleted
// their files and died before its syncer deleted them from the bucket).
//
// Call on rank 0 only, before manifest is shared with any other thread: it
// reads and changes manifest without a lock. Directories of snapshots the
// manifest names, finalized or not, are never read.
std::vector<std::string> recover_store(StorageBackend& storage, Manifest& manifest);

// Deletes the temporary files in the root and under "snapshots" whose
// writers are gone, then the empty directories under "snapshots" that
// manifest does not name: garbage a killed process left, whatever host or
// pid namespace it ran in. Safe while other processes write the store.
void remove_dead_temp_files(StorageBackend& storage, const Manifest& manifest);

}  // namespace tarnwick
