#pragma once
// Pulling a mirrored store back from its bucket onto a machine that lost it.

#include "format/error.h"
#include "state/shared_manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// Restores the local store from remote and makes catalogue use the result;
// true when it then holds at least one snapshot. The bucket is untrusted
// input: only objects laid out as a store's are pulled ("manifest.json" and
// "snapshots/<id>/<file>"), others are left out and listed on standard
// error, and the remote manifest must parse before anything local changes.
// Missing packs are pulled first and the manifest written last, reduced to
// the snapshots whose files all arrived, so a restore cut short leaves the
// local store as it was plus complete packs that a later restore (or
// start-up) takes in. Waits for nothing: call with no save of this store in
// flight. A restore that takes more than a few seconds shows its progress on
// standard error when that is a terminal.
Result<bool> restore_from_remote(StorageBackend& local, StorageBackend& remote, SharedManifest& catalogue);

}  // namespace tarnwick
