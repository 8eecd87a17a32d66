#pragma once
// The full merge: the newest full snapshot and its finalized deltas folded
// into one new full snapshot holding the state of the newest delta.

#include <chrono>
#include <memory>

#include "format/error.h"
#include "format/manifest.h"
#include "format/settings.h"
#include "merger/unlink.h"
#include "state/inflight.h"
#include "state/pending_deletes.h"
#include "state/set_aside_files.h"
#include "state/shared_manifest.h"
#include "storage/storage.h"

namespace tarnwick {

// What a merge works on: one store's shared state and the compression of
// the snapshots it writes.
struct MergeStore {
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<SharedManifest> catalogue;
  std::shared_ptr<InFlight> inflight;
  std::shared_ptr<PendingDeletes> pending_deletes;
  std::shared_ptr<SetAsideFiles> set_aside;
  CompressionAlgo compression;
};

// What a merge's drops are carried out on.
inline DropTarget drop_target(const MergeStore& store) {
  return {*store.storage, *store.catalogue, *store.pending_deletes, *store.inflight};
}

enum class MergeOutcome {
  Merged,          // a new full snapshot replaced the folded ones
  NothingToMerge,  // the newest full snapshot has no finalized deltas
  Blocked,         // a snapshot it needs is unfinalized or being read; nothing changed
  Replaced,        // a restore or reload replaced the catalogue meanwhile; nothing changed
};

// Folds the newest finalized full snapshot F and every finalized delta of
// it into a new full snapshot S with the newest delta's step and state.
// New packs are written first (each rank's streamed; stored payloads that
// already hold a tensor's state as of N are carried over as they are, the
// rest rebuilt in parallel at background priority), then the manifest
// switches from F and its deltas to S, then
// their files are unlinked, waiting at most budget for readers. Errors
// ("No full snapshot", and those of reading, decoding and writing) change
// neither the manifest nor any listed file; packs already written stay for
// start-up recovery. S records the configured compression; payloads carried
// over keep the level they were written with, which decodes alike. Building
// runs on the pool; call from outside it. With set_aside_packs, the folded
// packs are only set aside, into store.set_aside (see unlink_snapshots).
Result<MergeOutcome> do_full_merge_within(const MergeStore& store, std::chrono::nanoseconds budget,
                                          bool set_aside_packs = false);

}  // namespace tarnwick
