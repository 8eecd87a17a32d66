/*
 * Picks the base for a new snapshot by walking the catalogue newest first to the last finalized
 * full snapshot, then rejecting it on world size, step gap, chain length or a merge's claim.
 */
#include "coordinator/base_choice.h"

namespace tarnwick {

const Snapshot* choose_base(const Manifest& manifest, std::uint64_t step, InFlight& inflight,
                            std::uint32_t world_size) {
  const Snapshot* candidate = nullptr;
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    if (it->finalized && !it->base_snapshot_id) {
      candidate = &*it;
      break;
    }
  }
  if (candidate == nullptr) return nullptr;
  if (world_size_of(*candidate, manifest.world_size) != world_size) return nullptr;
  // A step at or before the candidate's counts as gap 0, so the unsigned subtraction never wraps.
  const std::uint64_t gap = step > candidate->step ? step - candidate->step : 0;
  if (gap >= manifest.retention.full_snapshot_every_steps) return nullptr;
  if (chain_length(manifest) >= manifest.retention.max_deltas_per_full) return nullptr;
  if (inflight.is_doomed(candidate->id)) return nullptr;
  return candidate;
}

}  // namespace tarnwick
