#pragma once
// Which snapshot a new one is stored against.

#include <cstdint>

#include "format/manifest.h"
#include "state/inflight.h"

namespace tarnwick {

// The last finalized full snapshot, unless its step is full_snapshot_every_steps
// or more behind step, the newest snapshot is max_deltas_per_full deltas
// from its full one (chain_length, dropped deltas included), a merge has
// claimed it, or it was written at another world size than world_size (a
// rank's counterpart would not be its own); none then, and the new snapshot
// is stored in full. The manifest lock is held.
const Snapshot* choose_base(const Manifest& manifest, std::uint64_t step, InFlight& inflight,
                            std::uint32_t world_size);

}  // namespace tarnwick
