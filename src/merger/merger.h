#pragma once
// The background merger: one thread, "tarnwick-bg-merger", fed by an
// unbounded queue of commands. After every recorded snapshot (Notify) it
// looks at the run of deltas at the end of the manifest: a run of
// max_chain or more is folded by a full merge; a run of stride or more has
// the older deltas of the newest one's base dropped (a stride merge: every
// delta differs from its base alone, so the newest needs none of them).
// merge_now forces a full merge and waits for its outcome.
//
// Merges build their packs on the pool, but every wait (for readers to
// release pins before unlinking, for a forced merge to be unblocked) happens
// on the merger thread itself: a load holding a pin needs the pool to
// finish.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "format/error.h"
#include "merger/full_merge.h"
#include "runtime/channel.h"

namespace tarnwick {

struct MergerSettings {
  std::uint64_t stride = 1;     // never 0: with 0 there is no merger
  std::uint64_t max_chain = 10;
  // How long unlinking waits for readers after a notified merge.
  std::chrono::nanoseconds notify_budget = std::chrono::seconds(900);
  // How long a forced merge keeps trying before standing down.
  std::chrono::nanoseconds forced_budget = std::chrono::seconds(300);
  // How long merge_now waits for the thread to answer.
  std::chrono::nanoseconds reply_wait = std::chrono::seconds(330);
};

class DeltaMerger {
 public:
  // Starts the thread.
  static Result<std::unique_ptr<DeltaMerger>> start(MergeStore store, MergerSettings settings);

  // Queues a Shutdown behind the commands already queued and joins the thread.
  ~DeltaMerger();

  // Asks for a look at the chain after a snapshot was recorded. Never blocks.
  void notify();

  // Forces a full merge and waits for its outcome: true when snapshots were
  // folded, false when there was nothing to merge (or the thread had ended).
  // A merge blocked by readers for the whole forced budget is the stand-down
  // error, a thread that does not answer in reply_wait another.
  Result<bool> merge_now();

 private:
  struct Command;
  DeltaMerger() = default;
  static void run(MergeStore store, MergerSettings settings, std::shared_ptr<Channel<Command>> commands);

  std::shared_ptr<Channel<Command>> commands_;
  std::chrono::nanoseconds reply_wait_{};
  std::thread thread_;
};

}  // namespace tarnwick
