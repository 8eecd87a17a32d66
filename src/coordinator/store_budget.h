#pragma once
// The byte budget of a store (the manifest's retention.max_store_bytes) and
// the room a save makes before it writes its pack.

#include <cstdint>
#include <optional>

#include "coordinator/retention.h"
#include "format/manifest.h"
#include "state/inflight.h"
#include "storage/storage.h"

namespace tarnwick {

// The bytes the files of each listed snapshot take: its packs, or for the
// older layout its per-tensor objects, or for an unfinalized snapshot every
// pack in its directory. A file that cannot be measured counts as its
// recorded compressed size.
SnapshotBytes stored_bytes(const Manifest& manifest, StorageBackend& storage);

// The bytes the packs of one snapshot take (see stored_bytes).
std::uint64_t stored_bytes(const Snapshot& snapshot, StorageBackend& storage);

// What this rank's pack of the last finalized snapshot of the same kind
// (full or delta) takes; none when there is none.
std::optional<std::uint64_t> previous_pack_bytes(const Manifest& manifest, bool full,
                                                 std::uint32_t rank, StorageBackend& storage);

// plan_retention on a store: with the bytes each snapshot's files take
// (when there is a budget) and what inflight says is pinned or claimed, the
// rest of inputs as given. Prints one line when the budget cannot be met
// after a snapshot was recorded.
RetentionPlan plan_for_store(const Manifest& manifest, StorageBackend& storage, InFlight& inflight,
                             RetentionInputs inputs = {});

}  // namespace tarnwick
