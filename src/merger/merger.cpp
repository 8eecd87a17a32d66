#include "merger/merger.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "merger/unlink.h"
#include "runtime/threads.h"

namespace tarnwick {
namespace {

// Where the merger thread puts the outcome of one forced merge. The caller
// may have given up waiting by then; the outcome is simply dropped.
struct Reply {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<bool>> outcome;  // guarded by mutex
};

std::string seconds_text(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Drops the older finalized deltas of the newest finalized delta's base
// among the last `run` records, and unlinks them. Nothing to do when one of
// them is being read: the next notify tries again.
Result<void> stride_merge(const MergeStore& store, std::size_t run, std::chrono::nanoseconds budget) {
  std::vector<Uuid> ids;
  std::optional<ClaimGuard> claim;
  const std::uint64_t seen = store.catalogue->read([&](const Manifest& manifest, std::uint64_t generation) {
    run = std::min(run, manifest.snapshots.size());
    const auto first = manifest.snapshots.end() - static_cast<std::ptrdiff_t>(run);
    const auto newest = std::find_if(std::make_reverse_iterator(manifest.snapshots.end()),
                                     std::make_reverse_iterator(first),
                                     [](const Snapshot& s) { return s.finalized; });
    if (newest == std::make_reverse_iterator(first)) return generation;
    for (auto it = first; it != manifest.snapshots.end(); ++it) {
      if (it->finalized && it->id != newest->id && it->base_snapshot_id == newest->base_snapshot_id) {
        ids.push_back(it->id);
      }
    }
    if (!ids.empty()) claim = store.inflight->claim(ids);
    return generation;
  });
  if (!claim) return {};

  // Nothing happens when a restore or reload replaced what was looked at.
  TRY_VOID(carry_out_drops(drop_target(store), [&](Manifest&) -> Result<std::vector<Uuid>> { return ids; }, budget,
                           seen));
  return {};
}

// The look at the chain that follows every recorded snapshot.
Result<void> notify_check(const MergeStore& store, const MergerSettings& settings) {
  std::size_t run = 0;
  std::uint64_t chain = 0;
  store.catalogue->read([&](const Manifest& manifest) {
    for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend() && it->base_snapshot_id; ++it) ++run;
    chain = chain_length(manifest);
  });
  // The chain counts the deltas stride merges dropped: they keep the run
  // short, and the newest delta grows away from its full snapshot still.
  if (chain >= settings.max_chain) {
    TRY(const MergeOutcome outcome, do_full_merge_within(store, settings.notify_budget));
    if (outcome == MergeOutcome::Merged && settings.after_full_merge) settings.after_full_merge();
    return {};
  }
  if (run < settings.stride) return {};
  return stride_merge(store, run, settings.notify_budget);
}

// Full merges until one is not blocked or the forced budget runs out; a
// blocked merge is retried when a reader lets go, at least once a second.
// True when snapshots were folded; their packs are then only set aside.
Result<bool> forced_merge(const MergeStore& store, const MergerSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.forced_budget;
  while (true) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::nanoseconds::zero()) {
      return Err(TarnwickError::storage(
          "Forced merge stood down after " + seconds_text(settings.forced_budget) +
          "s: the snapshots it would fold are still being "
          "read, or a rank never finalized one of them"));
    }
    TRY(const MergeOutcome outcome, do_full_merge_within(store, remaining, true));
    if (outcome == MergeOutcome::Merged && settings.after_full_merge) settings.after_full_merge();
    if (outcome == MergeOutcome::Replaced) continue;  // merge what the catalogue holds now
    if (outcome != MergeOutcome::Blocked) return outcome == MergeOutcome::Merged;
    store.inflight->wait_for_release(std::min<std::chrono::nanoseconds>(remaining, std::chrono::seconds(1)));
  }
}

}  // namespace

struct DeltaMerger::Command {
  enum Kind { Notify, MergeNow, Shutdown };
  Kind kind;
  std::shared_ptr<Reply> reply;  // MergeNow only
};

Result<std::unique_ptr<DeltaMerger>> DeltaMerger::start(MergeStore store, MergerSettings settings) {
  std::unique_ptr<DeltaMerger> merger(new DeltaMerger());
  merger->commands_ = std::make_shared<Channel<Command>>();
  merger->reply_wait_ = settings.reply_wait;
  try {
    merger->thread_ = std::thread(run, std::move(store), settings, merger->commands_);
  } catch (const std::system_error& e) {
    return Err(TarnwickError::storage(std::string("Failed to spawn tarnwick-bg-merger thread: ") +
                                      e.code().message()));
  }
  return merger;
}

DeltaMerger::~DeltaMerger() {
  (void)commands_->send(Command{Command::Shutdown, nullptr});
  commands_->close();
  if (thread_.joinable()) thread_.join();
}

void DeltaMerger::notify() { (void)commands_->send(Command{Command::Notify, nullptr}); }

Result<bool> DeltaMerger::merge_now() {
  auto reply = std::make_shared<Reply>();
  if (!commands_->send(Command{Command::MergeNow, reply})) return false;
  std::unique_lock lock(reply->mutex);
  if (!reply->ready.wait_for(lock, reply_wait_, [&] { return reply->outcome.has_value(); })) {
    return Err(TarnwickError::storage(
        "Forced merge did not answer within " + seconds_text(reply_wait_) +
        "s; the merger thread is wedged. The snapshots are unmerged, and still "
        "readable"));
  }
  return std::move(*reply->outcome);
}

void DeltaMerger::run(MergeStore store, MergerSettings settings,
                      std::shared_ptr<Channel<Command>> commands) {
  set_current_thread_name("tarnwick-bg-merger");
  lower_current_thread_priority();
  while (std::optional<Command> command = commands->receive()) {
    if (command->kind == Command::Shutdown) return;
    if (command->kind == Command::MergeNow) {
      Result<bool> outcome = without_bad_alloc([&] { return forced_merge(store, settings); });
      {
        std::lock_guard lock(command->reply->mutex);
        command->reply->outcome = std::move(outcome);
      }
      command->reply->ready.notify_all();
      // The folded packs are out of the store's keys already; deleting
      // their bytes can take seconds on a filesystem that discards freed
      // blocks, and merge_now's caller need not wait for it.
      store.set_aside->remove_all();
      continue;
    }
    if (Result<void> checked = without_bad_alloc([&] { return notify_check(store, settings); }); !checked) {
      std::fprintf(stderr, "[Tarnwick merger] stride merge error: %s\n", checked.error().display().c_str());
    }
  }
}

}  // namespace tarnwick
