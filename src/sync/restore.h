#pragma once
// Pulling a mirrored store back from its bucket onto a machine that lost it.

#include "format/error.h"
#include "state/shared_manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// Restores the local store from remote and makes catalogue use the result.
// Returns whether anything came from the bucket: true when the store then
// holds at least one snapshot of the bucket's manifest; false when the
// bucket has no manifest under the prefix (the store is left as it is,
// whatever it holds) or none of its snapshots could be restored.
//
// The bucket is untrusted input: its manifest must read before anything
// local changes, a record naming files outside its own snapshot directory
// is left out, only the files the manifest names are pulled, and each pack
// is checked as finalization checks one (header, descriptor, snapshot id,
// the records and sizes the manifest names) before its snapshot is
// adopted. A snapshot that fails, or whose base was left out, is left out
// with the reason on standard error; its id goes on the dropped list, so
// start-up deletes its files instead of adopting them.
//
// A store that holds snapshots the bucket's manifest does not name is
// refused (Invalid configuration): adopting the bucket's manifest would
// hide them. The restored store takes the bucket's store_id.
//
// Waits for nothing: call with no save of this store in flight. A restore
// that takes more than a few seconds shows its progress on standard error
// when that is a terminal.
Result<bool> restore_from_remote(StorageBackend& local, StorageBackend& remote, SharedManifest& catalogue);

}  // namespace tarnwick
