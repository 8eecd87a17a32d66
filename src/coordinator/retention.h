#pragma once
// Which snapshots leave the catalogue, and why: one pure function of the
// catalogue (its snapshots and its retention and lineage settings), what is
// busy, the bytes each snapshot takes, the unfinalized snapshots known to be
// abandoned and the save about to be recorded. No I/O: the drops it decides
// are carried out by carry_out_drops (merger/unlink.h), whoever decided
// them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "format/error.h"
#include "format/manifest.h"
#include "format/uuid.h"

namespace tarnwick {

enum class DropReason {
  Abandoned,          // unfinalized, and no rank will complete it
  MaxFullSnapshots,   // over the full-snapshot cap
  MaxTotalSnapshots,  // over the total cap
  MaxStoreBytes,      // over the byte budget
  Deleted,            // asked for by id
};

std::string_view reason_name(DropReason reason);

struct Drop {
  Uuid id;
  DropReason reason;

  bool operator==(const Drop&) const = default;
};

// The bytes each listed snapshot's files take in the store, by id.
using SnapshotBytes = std::unordered_map<Uuid, std::uint64_t>;

// Whether a snapshot is being read (pinned) or merged (claimed) right now.
using IsBusy = std::function<bool(const Uuid&)>;

struct RetentionInputs {
  // Nothing is busy when absent.
  IsBusy busy;
  // Whether a merge is folding a snapshot (claimed): no step drops it, nor
  // a full snapshot one of whose deltas it is, since the merge reads their
  // files and drops them itself. Nothing is being merged when absent.
  IsBusy merging;
  // The byte budget applies only with these; a snapshot missing here takes
  // no bytes.
  const SnapshotBytes* bytes = nullptr;
  // Unfinalized snapshots no rank will complete: they go first, whatever
  // the limits.
  std::unordered_set<Uuid> abandoned;
  // A save about to be recorded, and its bytes: what retention drops once
  // it is recorded, made early. Only whole groups (a full snapshot and its
  // deltas) that hold neither it, the current newest snapshot and its base,
  // nor a busy snapshot go now: dropping early must not cost what a failed
  // save would have kept.
  const Snapshot* planned = nullptr;
  std::uint64_t planned_bytes = 0;
};

struct RetentionPlan {
  std::vector<Drop> drops;         // in the order they were decided
  std::uint64_t kept_bytes = 0;    // what the listed snapshots take afterwards
  std::uint64_t newest_bytes = 0;  // of which the newest snapshot and its base
};

// The drops retention makes on catalogue:
// 1. abandoned snapshots;
// 2. the full-snapshot cap: the oldest finalized full snapshot outside the
//    rollback lineage, with its deltas, until the cap is met;
// 3. the total cap (max_total_snapshots, or max_full_snapshots x
//    (max_deltas_per_full + 1)): the oldest finalized delta, else the
//    oldest full outside the lineage with its deltas, keeping the last one
//    under a non-zero cap;
// 4. the byte budget (max_store_bytes): the lineage's full snapshots with
//    their deltas, then the other full snapshots with theirs, then single
//    deltas, oldest first; never a busy or unfinalized snapshot, nor a full
//    one whose deltas include one.
// Unfinalized snapshots are never counted; caps only count and choose
// finalized ones, and an unfinalized delta leaves with its base. Under a
// non-zero cap and the budget, the newest finalized snapshot and its base
// always stay; a cap of 0 keeps nothing but the lineage. The caps do not
// look at pins (a dropped snapshot's files wait for its readers) but leave
// what a merge is folding to the merge.
RetentionPlan plan_retention(const Manifest& catalogue, const RetentionInputs& inputs = {});

// Deleting snapshot id by hand: its drop, with its deltas when force is
// given. Refused (Invalid configuration, nothing dropped) for an id the
// catalogue lacks (Checkpoint not found), the newest finalized snapshot,
// the base of a kept delta, or a snapshot being merged; force lifts the
// first two. A snapshot being read goes once its readers let go.
Result<std::vector<Drop>> plan_deletion(const Manifest& catalogue, const Uuid& id, bool force,
                                        const IsBusy& merging = {});

// The newest finalized full snapshots whose step is a multiple of the
// rollback interval: far-apart points a long run can still roll back to.
std::unordered_set<Uuid> rollback_lineage(const Manifest& manifest);

// The ids of drops, in order.
std::vector<Uuid> ids_of(const std::vector<Drop>& drops);

}  // namespace tarnwick
