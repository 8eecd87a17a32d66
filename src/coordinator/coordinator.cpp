/*
 * Builds and drives the per-rank coordinator: create validates settings, takes the writer lock on
 * rank 0, opens and repairs the manifest, and starts the optional merger, bucket syncer and
 * asynchronous saver around one shared Core. Public calls then route through Core: writes are
 * refused on a read-only coordinator, saves go straight to Core or through the saver's queue, and
 * reads first flush queued saves and reread the catalogue. Retention and deletion edits run
 * through carry_out_drops with a planner over a draft manifest. A process-wide count of live
 * coordinators releases the idle buffers when the last one is destroyed.
 */
#include "coordinator/coordinator.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "coordinator/catalogue_rebuild.h"
#include "coordinator/recovery.h"
#include "coordinator/store_budget.h"
#include "sync/restore.h"
#include "runtime/profile.h"
#include "runtime/reused_buffers.h"
#include "storage/local_storage.h"

namespace tarnwick {
namespace {

// Counts coordinators alive in this process; each constructor adds one and each destructor removes
// one.
std::atomic<int> live_coordinators{0};

}  // namespace

Coordinator::Coordinator(std::shared_ptr<Core> core) : core_(std::move(core)) { ++live_coordinators; }

Coordinator::~Coordinator() {
  // The saver is destroyed before this coordinator's reference to Core is dropped, and the buffers
  // are released only after both.
  saver_.reset();
  core_.reset();
  // Only the last coordinator in the process releases the idle buffers, so those of coordinators
  // still alive are left in place.
  if (--live_coordinators == 0) process_idle_buffers().release();
}

namespace {

// World size 0 is refused first, so world_size - 1 below never wraps; with world_size 4, ranks 0
// to 3 pass and rank 4 is refused with "ranks run from 0 to 3".
Result<void> check_rank(const CoordinatorConfig& config) {
  if (config.world_size == 0) return Err(TarnwickError::invalid_config("world_size must be at least 1"));
  if (config.rank >= config.world_size) {
    return Err(TarnwickError::invalid_config("rank " + std::to_string(config.rank) +
                                             " is outside world_size " +
                                             std::to_string(config.world_size) + " (ranks run from 0 to " +
                                             std::to_string(config.world_size - 1) + ")"));
  }
  return {};
}

// The store as a command line would name it.
std::string store_name(const StorageBackend& storage) {
  // Only a LocalStorage has a root path to show; any other backend appears as STORE in the
  // suggested command.
  const auto* local = dynamic_cast<const LocalStorage*>(&storage);
  return local ? local->root() : "STORE";
}

// One line naming each retention setting this manager was given (one that
// is not the default) that the store's own setting overrides.
void report_overridden(const CoordinatorConfig& config, const Manifest& stored) {
  const RetentionPolicy& given = config.retention;
  const RetentionPolicy defaults;
  const LineageConfig default_lineage;
  std::string named;
  // A setting is named only when it was given with a non-default value that differs from the
  // store's: if the default were 3, given 5 against a stored 4 prints "max_full_snapshots=4 (given
  // 5)", while given 3 prints nothing.
  auto number = [](std::optional<std::uint64_t> value) { return value ? std::to_string(*value) : "None"; };
  auto compare = [&](const char* name, std::optional<std::uint64_t> mine, std::optional<std::uint64_t> fallback,
                     std::optional<std::uint64_t> store) {
    if (mine == store || mine == fallback) return;
    named += (named.empty() ? "" : ", ") + std::string(name) + "=" + number(store) + " (given " + number(mine) + ")";
  };
  compare("max_full_snapshots", given.max_full_snapshots, defaults.max_full_snapshots,
          stored.retention.max_full_snapshots);
  compare("max_deltas_per_full", given.max_deltas_per_full, defaults.max_deltas_per_full,
          stored.retention.max_deltas_per_full);
  compare("full_every_steps", given.full_snapshot_every_steps, defaults.full_snapshot_every_steps,
          stored.retention.full_snapshot_every_steps);
  compare("max_total_snapshots", given.max_total_snapshots, defaults.max_total_snapshots,
          stored.retention.max_total_snapshots);
  compare("max_store_bytes", given.max_store_bytes, defaults.max_store_bytes, stored.retention.max_store_bytes);
  compare("rollback_interval_steps", config.lineage.rollback_interval_steps, default_lineage.rollback_interval_steps,
          stored.lineage.rollback_interval_steps);
  compare("max_rollback_snapshots", config.lineage.max_rollback_snapshots, default_lineage.max_rollback_snapshots,
          stored.lineage.max_rollback_snapshots);
  if (named.empty()) return;
  std::fprintf(stderr,
               "[Tarnwick] this store keeps the retention settings it was created with: %s; change them with "
               "set_retention() or python3 -m tarnwick_tools retention\n",
               named.c_str());
}

// Rank 0 finalizes in order: an unfinalized snapshot created before a
// finalized one was abandoned (a crash between that finalization and its
// drops). Its record leaves the manifest as dropped, for recovery to delete
// its files. One created after the newest finalized one may still be
// completed by a rank 0 that is running.
void drop_abandoned(Manifest& manifest) {
  RetentionInputs inputs;
  bool finalized_after = false;
  // Walking newest first, finalized_after turns true at the first finalized snapshot and every
  // unfinalized one after it is marked abandoned: in creation order A (finalized), B (open), C
  // (finalized), D (open), only B is abandoned and D is kept.
  for (auto it = manifest.snapshots.rbegin(); it != manifest.snapshots.rend(); ++it) {
    if (it->finalized) finalized_after = true;
    else if (finalized_after) inputs.abandoned.insert(it->id);
  }
  if (inputs.abandoned.empty()) return;
  // The plan may hold other drops as well; only those with reason Abandoned are applied here.
  std::vector<Drop> drops = plan_retention(manifest, inputs).drops;
  std::erase_if(drops, [](const Drop& drop) { return drop.reason != DropReason::Abandoned; });
  drop_snapshots(manifest, ids_of(drops));
}

}  // namespace

Result<std::unique_ptr<Coordinator>> Coordinator::create(std::shared_ptr<StorageBackend> storage,
                                                         CoordinatorConfig config) {
  // Settings are checked before the lock or any storage access, so a bad configuration leaves the
  // store untouched.
  TRY_VOID(check_config(config));
  TRY_VOID(check_rank(config));
  // Rank 0 writes the manifest: before it reads one, it must be the only
  // writer.
  std::unique_ptr<WriterLock> writer_lock;
  if (config.rank == 0) {
    // Only rank 0 takes the writer lock, before open_manifest reads; on other ranks writer_lock
    // stays null.
    TRY(writer_lock, storage->lock_for_writing());
  }
  Result<Manifest> opened = open_manifest(*storage, config);
  // A manifest that does not parse becomes an error naming the intact packs and the rebuild
  // command; other errors pass through unchanged.
  if (!opened) return Err(unreadable_catalogue(std::move(opened).error(), *storage, store_name(*storage)));
  Manifest manifest = std::move(*opened);
  std::vector<std::string> gone;
  // Only rank 0 repairs: abandoned snapshots leave the in-memory manifest before recover_store
  // runs, and gone collects the keys recovery reports.
  if (config.rank == 0) {
    report_overridden(config, manifest);
    drop_abandoned(manifest);
    gone = recover_store(*storage, manifest);
  }
  if (config.merge_stride && config.rank != 0) {
    std::fprintf(stderr,
                 "[Tarnwick] merge_stride is ignored on rank %u: only rank 0, which finalizes "
                 "snapshots, runs merges\n",
                 config.rank);
    config.merge_stride.reset();
  }
  // Read before config is moved into Core, which makes the field unreachable from here.
  const bool wants_saver = config.async_save;
  auto core = std::make_shared<Core>(std::move(config), std::move(storage), std::move(manifest));
  // Core takes over the lock, so it is held as long as Core holds it; on other ranks this moves a
  // null pointer.
  core->writer_lock = std::move(writer_lock);
  // The bucket learns of them with the next sync (dropped without a bucket).
  for (std::string& key : gone) core->pending_deletes->push(std::move(key));
  // Only rank 0 can still have merge_stride here, since it was reset above for every other rank.
  if (core->config.merge_stride) {
    MergeStore store{core->storage, core->catalogue, core->inflight, core->pending_deletes,
                     core->set_aside_files, core->config.compression};
    MergerSettings settings;
    settings.stride = *core->config.merge_stride;
    settings.max_chain = core->config.merge_max_chain;
    // The callback captures the shared pieces it needs rather than core itself.
    settings.after_full_merge = [storage = core->storage, catalogue = core->catalogue,
                                 pending = core->pending_deletes, inflight = core->inflight,
                                 wait = core->save_unlink_budget] {
      // A merged snapshot may take more bytes than those it replaced.
      const SharedManifest::View view = catalogue->current();
      const std::vector<Uuid> ids = ids_of(plan_for_store(view.manifest, *storage, *inflight).drops);
      if (ids.empty()) return;
      // The planner ignores its draft and returns the ids already planned from view; a failure is
      // printed, not returned.
      Result<std::optional<std::vector<Snapshot>>> applied = carry_out_drops(
          {*storage, *catalogue, *pending, *inflight},
          [&](Manifest&) -> Result<std::vector<Uuid>> { return ids; }, wait, view.generation);
      if (!applied) {
        std::fprintf(stderr, "[Tarnwick merger] applying retention after a merge failed: %s\n",
                     applied.error().display().c_str());
      }
    };
    TRY(core->merger, DeltaMerger::start(std::move(store), settings));
  }
  if (core->config.remote) {
    const std::optional<S3Config>& s3 = core->config.s3;
    MirrorSettings mirror{.location = s3 ? "s3://" + s3->bucket + "/" + s3->normalized_prefix() : "the bucket",
                          .timeout = core->config.sync_timeout};
    TRY(core->syncer, RemoteSyncer::start(core->storage, core->config.remote, std::move(mirror),
                                          core->config.sync_every_n_saves.value_or(0)));
  }
  // The saver starts only once the coordinator holds Core; if the start fails the coordinator is
  // destroyed on return.
  std::unique_ptr<Coordinator> coordinator(new Coordinator(core));
  if (wants_saver) {
    TRY(coordinator->saver_, AsyncSaver::start(core));
  }
  return coordinator;
}

Result<std::unique_ptr<Coordinator>> Coordinator::open_read_only(std::shared_ptr<StorageBackend> storage,
                                                                 CoordinatorConfig config) {
  // Read-only opening takes no writer lock and runs no recovery: the manifest is used as stored,
  // and a missing one is Checkpoint not found.
  Result<std::optional<Manifest>> read = read_manifest(*storage);
  if (!read) return Err(unreadable_catalogue(std::move(read).error(), *storage, store_name(*storage)));
  std::optional<Manifest> manifest = std::move(*read);
  if (!manifest) return Err(TarnwickError::checkpoint_not_found("no manifest.json"));
  // Saver, merger and bucket are all turned off, and read_only_ makes every writing call fail
  // through writable.
  config.async_save = false;
  config.merge_stride.reset();
  config.remote.reset();
  std::unique_ptr<Coordinator> coordinator(new Coordinator(
      std::make_shared<Core>(std::move(config), std::move(storage), std::move(*manifest))));
  coordinator->read_only_ = true;
  return coordinator;
}

// Every writing call checks this first; the message names the call, as in "the store was opened
// read-only; sync_now would write to it".
Result<void> Coordinator::writable(const char* what) const {
  if (!read_only_) return {};
  return Err(TarnwickError::invalid_config(std::string("the store was opened read-only; ") + what +
                                           " would write to it"));
}

Result<Uuid> Coordinator::save_tensors(std::uint64_t step, const TensorCopier& copy_tensors,
                                       Metadata metadata, CopyTiming timing, std::uint64_t copy_bytes) {
  TRY_VOID(writable("save_tensors"));
  // This is the single-rank path; with more ranks the caller must use create_snapshot, save_rank
  // and finalize_snapshot.
  if (core_->config.world_size != 1) {
    return Err(TarnwickError::invalid_config(
        "Multi-rank save requires explicit create_snapshot/save_rank/finalize flow. Use "
        "save_rank() instead."));
  }
  TRY(Uuid id, Uuid::new_v4());
  // Without a saver the tensors are copied and stored before the call returns.
  if (!saver_) {
    TRY(std::vector<TensorData> tensors, copy_tensors());
    TRY_VOID(core_->save_sync(id, step, std::move(tensors), std::move(metadata)));
    return id;
  }
  std::optional<std::chrono::nanoseconds> waited;
  // With Overlapped timing the job carries copy_tensors for the saver to call later; otherwise the
  // copy is made inside the callback, before the job is queued.
  Result<void> submitted = saver_->submit(
      [&]() -> Result<SaveJob> {
        if (timing == CopyTiming::Overlapped) {
          return SaveJob{.id = id, .step = step, .tensors = {}, .metadata = std::move(metadata),
                         .copy = copy_tensors, .copy_bytes = copy_bytes};
        }
        TRY(std::vector<TensorData> tensors, copy_tensors());
        return SaveJob{id, step, std::move(tensors), std::move(metadata)};
      },
      &waited);
  // The wait is recorded even when submit fails; the wait line is printed only after a successful
  // submit.
  if (waited) last_queue_wait_nanos_.store(waited->count());
  TRY_VOID(submitted);
  if (waited) print_wait_line(*waited);
  return id;
}

Result<Uuid> Coordinator::save_tensors(std::uint64_t step, std::vector<TensorData> tensors,
                                       Metadata metadata) {
  // The copier hands over tensors by moving them out of this call's parameter.
  return save_tensors(
      step, [&]() -> Result<std::vector<TensorData>> { return std::move(tensors); },
      std::move(metadata));
}

void Coordinator::wait_copied() {
  if (saver_) saver_->wait_copied();
}

Result<void> Coordinator::flush() {
  // Without a saver every save has already been stored, so there is nothing to flush.
  if (!saver_) return {};
  return saver_->flush();
}

void Coordinator::wait_idle() {
  if (saver_) saver_->wait_idle();
}

bool Coordinator::wait_idle_for(std::chrono::milliseconds limit) {
  // With no saver nothing is pending, so it reports idle at once.
  return !saver_ || saver_->wait_idle_for(limit);
}

std::optional<SaveInFlight> Coordinator::save_in_flight() const {
  return saver_ ? saver_->in_flight() : std::nullopt;
}

// Reports whether id is in the catalogue once no further save can record one.
bool Coordinator::stop_recording(const Uuid& id) {
  core_->recording_stopped.store(true);
  // An edit holds the catalogue's lock from its check of the flag until its
  // write is done: once the lock is taken here, no save can record anymore.
  return core_->catalogue->read([&](const Manifest& manifest) {
    return std::ranges::find(manifest.snapshots, id, &Snapshot::id) != manifest.snapshots.end();
  });
}

// Every read first waits for queued saves and rereads the catalogue, so a snapshot saved just
// before is found; a flush or reread error is returned instead of reading.
Result<void> Coordinator::settle_for_reading() {
  TRY_VOID(flush());
  return core_->refresh_catalogue();
}

Result<void> Coordinator::load(const Uuid& id, const TensorSink& sink, const TensorFilter& wanted) {
  TRY_VOID(settle_for_reading());
  return core_->load(id, sink, wanted);
}

Result<std::uint64_t> Coordinator::load_regions(const Uuid& id, std::vector<RegionRequest>& requests) {
  TRY_VOID(settle_for_reading());
  return core_->load_regions(id, requests);
}

Result<std::vector<TensorLayout>> Coordinator::tensor_layouts(const Uuid& id) {
  TRY_VOID(settle_for_reading());
  return core_->tensor_layouts(id);
}

Result<LoadedTensors> Coordinator::load(const Uuid& id) {
  TRY_VOID(settle_for_reading());
  return core_->load(id);
}

Result<Uuid> Coordinator::load_latest(const TensorSink& sink) {
  TRY_VOID(settle_for_reading());
  TRY(Uuid id, core_->latest_finalized());
  TRY_VOID(core_->load(id, sink));
  return id;
}

Result<Uuid> Coordinator::load_latest_that_loads(const TensorSink& sink, const std::function<void()>& restart) {
  TRY_VOID(settle_for_reading());
  // Called only for its error: with no finalized snapshot it fails before any load is tried.
  TRY_VOID(core_->latest_finalized());  // "No finalized snapshots"
  std::vector<std::pair<Uuid, std::uint64_t>> newest_first;
  for (const SnapshotInfo& info : core_->list_snapshots()) newest_first.emplace_back(info.id, info.step);
  // Reversed from list_snapshots' order, so the last listed snapshot is tried first.
  std::ranges::reverse(newest_first);
  std::optional<TarnwickError> newest_error;
  for (std::size_t i = 0; i < newest_first.size(); ++i) {
    const auto& [id, step] = newest_first[i];
    // restart runs before each attempt after the first, never before the first.
    if (i > 0 && restart) restart();
    bool sink_failed = false;
    Result<void> loaded = core_->load(id, [&](const std::string& name, std::uint64_t size) {
      Result<MutableByteSpan> buffer = sink(name, size);
      // A sink failure ends the search at once instead of falling back to an older snapshot.
      sink_failed = sink_failed || !buffer;
      return buffer;
    });
    if (loaded) return id;
    if (sink_failed) return Err(std::move(loaded).error());
    std::fprintf(stderr, "[Tarnwick] Skipped snapshot %s (step %llu) because it does not load: %s\n",
                 id.to_string().c_str(), static_cast<unsigned long long>(step), loaded.error().display().c_str());
    // Only the first error is kept, that of the first snapshot tried; if all of them fail, that
    // one is returned.
    if (!newest_error) newest_error = std::move(loaded).error();
  }
  return Err(std::move(*newest_error));
}

Result<std::pair<Uuid, LoadedTensors>> Coordinator::load_latest() {
  TRY_VOID(settle_for_reading());
  TRY(Uuid id, core_->latest_finalized());
  TRY(LoadedTensors tensors, core_->load(id));
  return std::pair{id, std::move(tensors)};
}

Result<Uuid> Coordinator::create_snapshot(std::uint64_t step, Metadata metadata) {
  TRY_VOID(writable("create_snapshot"));
  // On rank 0 queued saves are flushed before the snapshot is created.
  if (core_->config.rank != 0) return core_->create_snapshot(step, std::move(metadata));  // refused there
  TRY_VOID(flush());
  return core_->create_snapshot(step, std::move(metadata));
}

Result<void> Coordinator::save_rank(const Uuid& id, const TensorCopier& copy_tensors, CopyTiming timing,
                                    std::uint64_t copy_bytes) {
  TRY_VOID(writable("save_rank"));
  if (!saver_) {
    TRY(std::vector<TensorData> tensors, copy_tensors());
    return core_->save_rank(id, std::move(tensors));
  }
  std::optional<std::chrono::nanoseconds> waited;
  Result<void> submitted = saver_->submit(
      [&]() -> Result<SaveJob> {
        if (timing == CopyTiming::Overlapped) {
          // A rank share carries no step or metadata; those belong to the snapshot made by
          // create_snapshot.
          return SaveJob{.id = id, .step = 0, .tensors = {}, .metadata = {}, .rank_share = true,
                         .copy = copy_tensors, .copy_bytes = copy_bytes};
        }
        TRY(std::vector<TensorData> tensors, copy_tensors());
        return SaveJob{.id = id, .step = 0, .tensors = std::move(tensors), .metadata = {}, .rank_share = true};
      },
      &waited);
  if (waited) last_queue_wait_nanos_.store(waited->count());
  TRY_VOID(submitted);
  if (waited) print_wait_line(*waited);
  return {};
}

Result<void> Coordinator::save_rank(const Uuid& id, std::vector<TensorData> tensors) {
  return save_rank(id, [&]() -> Result<std::vector<TensorData>> { return std::move(tensors); });
}

Result<void> Coordinator::finalize_snapshot(const Uuid& id, std::chrono::nanoseconds wait) {
  TRY_VOID(writable("finalize_snapshot"));
  if (core_->config.rank != 0) return core_->finalize_snapshot(id);  // refused there
  TRY_VOID(flush());
  // Only rank 0 passes wait on to Core.
  return core_->finalize_snapshot(id, wait);
}

Result<void> Coordinator::sync_now() {
  TRY_VOID(writable("sync_now"));
  // Queued saves are waited for first; with no bucket there is nothing to sync and the call
  // succeeds.
  wait_idle();
  if (!core_->syncer) return {};
  return core_->syncer->sync_all();
}

void Coordinator::begin_remote_shutdown() {
  if (core_->syncer) core_->syncer->begin_shutdown();
}

void Coordinator::finish_remote(std::optional<std::chrono::steady_clock::time_point> deadline) {
  wait_idle();
  if (core_->syncer) core_->syncer->finish(deadline);
}

Result<bool> Coordinator::restore_from_remote() {
  TRY_VOID(writable("restore_from_remote"));
  wait_idle();
  // Without a bucket there is nothing to restore from, so the result is false.
  if (!core_->config.remote) return false;
  return tarnwick::restore_from_remote(*core_->storage, *core_->config.remote, *core_->catalogue);
}

Result<bool> Coordinator::merge_now() {
  TRY_VOID(writable("merge_now"));
  wait_idle();
  // Without a merger nothing is merged, so the result is false.
  if (!core_->merger) return false;
  return core_->merger->merge_now();
}

std::vector<SnapshotInfo> Coordinator::list_snapshots() {
  wait_idle();
  // A listing raises nothing: a catalogue that cannot be read again is
  // listed as last read.
  (void)core_->refresh_catalogue();
  // The listing is taken from the catalogue as last read, even when the reread above failed.
  return core_->list_snapshots();
}

SnapshotBytes Coordinator::stored_bytes() {
  wait_idle();
  (void)core_->refresh_catalogue();
  Manifest manifest = core_->catalogue->current().manifest;
  // Only finalized snapshots count toward the bytes reported.
  erase_if(manifest.snapshots, [](const Snapshot& s) { return !s.finalized; });
  return tarnwick::stored_bytes(manifest, *core_->storage);
}

Result<Snapshot> Coordinator::snapshot(const Uuid& id) {
  TRY_VOID(settle_for_reading());
  // A copy of the current manifest, so the Snapshot returned is copied out of it and unaffected by
  // later edits.
  const Manifest manifest = core_->catalogue->current().manifest;
  const Snapshot* found = manifest.find(id);
  if (found == nullptr) return Err(TarnwickError::checkpoint_not_found("Snapshot " + id.to_string()));
  return *found;
}

Result<std::vector<TensorFault>> Coordinator::verify(const Uuid& id) {
  TRY_VOID(settle_for_reading());
  return core_->verify(id);
}

std::pair<RetentionPolicy, LineageConfig> Coordinator::retention_settings() {
  (void)core_->refresh_catalogue();
  const Manifest manifest = core_->catalogue->current().manifest;
  // The settings come from the store's manifest, which may differ from those given in config.
  return {manifest.retention, manifest.lineage};
}

Result<void> Coordinator::set_retention(const RetentionPolicy& retention, const LineageConfig& lineage) {
  TRY_VOID(writable("set_retention"));
  TRY_VOID(core_->only_on_rank_zero("set_retention"));
  TRY_VOID(flush());
  // The new settings go into the draft and the drops they call for are planned in the same edit,
  // so the stored settings and the drops applied agree.
  TRY_VOID(carry_out_drops(
      core_->drop_target(),
      [&](Manifest& draft) -> Result<std::vector<Uuid>> {
        draft.retention = retention;
        draft.lineage = lineage;
        return ids_of(plan_for_store(draft, *core_->storage, *core_->inflight).drops);
      },
      core_->save_unlink_budget));
  return {};
}

Result<std::vector<Uuid>> Coordinator::delete_snapshot(const Uuid& id, bool force) {
  TRY_VOID(writable("delete_snapshot"));
  TRY_VOID(core_->only_on_rank_zero("delete_snapshot"));
  TRY_VOID(flush());
  InFlight& inflight = *core_->inflight;
  // plan_deletion may name more snapshots than id, and snapshots claimed by a merge are reported
  // to it as doomed.
  TRY(const std::optional<std::vector<Snapshot>> dropped,
      carry_out_drops(
          core_->drop_target(),
          [&](Manifest& draft) -> Result<std::vector<Uuid>> {
            TRY(const std::vector<Drop> drops,
                plan_deletion(draft, id, force, [&](const Uuid& s) { return inflight.is_doomed(s); }));
            return ids_of(drops);
          },
          core_->save_unlink_budget));
  std::vector<Uuid> ids;
  // A result with no value yields an empty list of ids.
  for (const Snapshot& s : dropped.value_or(std::vector<Snapshot>{})) ids.push_back(s.id);
  return ids;
}

}  // namespace tarnwick
