/*
 * Works out delta chain numbers from the snapshot list: how many deltas of a base are listed, and
 * the chain the last one carries.
 */
#include "format/manifest.h"

namespace tarnwick {

std::uint64_t next_chain(const Manifest& manifest, const Uuid& base) {
  std::uint64_t listed = 0;
  std::uint64_t newest = 0;
  for (const Snapshot& s : manifest.snapshots) {
    if (s.base_snapshot_id != base) continue;
    ++listed;
    // The last matching record decides: listed chains 0, 0, 0 give newest 3 and a next chain of 4.
    newest = std::max(s.chain, listed);
  }
  return newest + 1;
}

std::uint64_t chain_length(const Manifest& manifest) {
  if (manifest.snapshots.empty() || !manifest.snapshots.back().base_snapshot_id) return 0;
  return next_chain(manifest, *manifest.snapshots.back().base_snapshot_id) - 1;
}

}  // namespace tarnwick
