#pragma once
// The owner of a store for one manager: the shared Core and, with
// async_save, the background saver. Destroying it waits
// for the last background save before the Core goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "coordinator/config.h"
#include "coordinator/core.h"
#include "coordinator/retention.h"
#include "coordinator/saver.h"
#include "encoding/tensor.h"
#include "format/error.h"
#include "format/manifest.h"
#include "format/uuid.h"
#include "storage/storage.h"

namespace tarnwick {

class Coordinator {
 public:
  // Opens the store (reading or starting its manifest), repairs it after a
  // crash on rank 0 and starts the configured threads.
  static Result<std::unique_ptr<Coordinator>> create(std::shared_ptr<StorageBackend> storage,
                                                     CoordinatorConfig config);
  // Opens the store to read it only: its manifest.json as it is now (one
  // consistent object, even while another process writes the store), no
  // repair, no threads, no writes. Every method that would write fails
  // with Invalid configuration. Checkpoint not found "no manifest.json"
  // when the store has none.
  static Result<std::unique_ptr<Coordinator>> open_read_only(std::shared_ptr<StorageBackend> storage,
                                                             CoordinatorConfig config);
  bool read_only() const { return read_only_; }

  // Single-rank save of the tensors copy_tensors makes (the shadow copy),
  // called once the previous background save is done. With the saver the
  // call returns once the job is queued; without, once the snapshot is
  // recorded.
  //
  // CopyTiming::Overlapped (with the saver only; without it the save is
  // made as before) returns before the copy is made: copy_tensors is kept
  // and called on the saver thread, so it must own what it reads, and
  // wait_copied tells when it has run. A copy that fails fails the save as
  // a background save fails.
  using TensorCopier = std::function<Result<std::vector<TensorData>>()>;
  enum class CopyTiming { BeforeReturn, Overlapped };
  Result<Uuid> save_tensors(std::uint64_t step, const TensorCopier& copy_tensors, Metadata metadata,
                            CopyTiming timing = CopyTiming::BeforeReturn, std::uint64_t copy_bytes = 0);
  // The same with tensors already copied.
  Result<Uuid> save_tensors(std::uint64_t step, std::vector<TensorData> tensors, Metadata metadata);

  // Waits until the copy of an overlapped save in flight is made or has
  // failed (its failure is stored as the save's); at once when there is
  // none.
  void wait_copied();
  // Waits for an in-flight background save and reports its failure.
  Result<void> flush();
  // Waits for an in-flight background save; a failure stays stored.
  void wait_idle();
  // The same for at most `limit`; whether no save is in flight.
  bool wait_idle_for(std::chrono::milliseconds limit);
  // The background save running now, if any.
  std::optional<SaveInFlight> save_in_flight() const;
  // For an exit that will not wait: from now on no single-rank save records
  // its snapshot. Returns whether snapshot id was recorded before that (a
  // save that was already writing manifest.json finishes that first).
  bool stop_recording(const Uuid& id);

  // How long the latest submit waited for the previous save. A caller that
  // times its own save_tensors sees the shadow copy and this wait as one
  // duration; they have different causes (memory bandwidth versus a save
  // that outlasts the training steps between checkpoints) and different
  // remedies, so the wait is kept apart.
  std::chrono::nanoseconds last_queue_wait() const {
    return std::chrono::nanoseconds(last_queue_wait_nanos_.load());
  }
  bool has_saver() const { return saver_ != nullptr; }

  // Waits for the saver as flush does (a stored failure fails the load),
  // then Core::load on the calling thread: the sink is called there. Ranks
  // other than 0 first take in what rank 0 recorded since they last read
  // manifest.json (settle_for_reading, as every reader of a snapshot does).
  //
  // Loads run on the caller's thread, unlike saves, which run on the pool:
  // a departure made for speed and safety. The sink may need the caller's
  // locks (the binding's takes the interpreter lock to create each
  // bytearray), and a pool worker blocked on such a lock could starve the
  // pool; only the decoding, which needs no lock, runs on the pool. So a
  // load never waits for a worker while holding anything a worker needs,
  // and its buffers are created where the caller can own them.
  Result<void> load(const Uuid& id, const TensorSink& sink, const TensorFilter& wanted = {});
  Result<LoadedTensors> load(const Uuid& id);
  // Settles as load does, then Core::load_regions.
  Result<std::uint64_t> load_regions(const Uuid& id, std::vector<RegionRequest>& requests);
  // Settles as load does, then Core::tensor_layouts.
  Result<std::vector<TensorLayout>> tensor_layouts(const Uuid& id);
  // The same for the last finalized snapshot, whose id is returned.
  Result<Uuid> load_latest(const TensorSink& sink);
  Result<std::pair<Uuid, LoadedTensors>> load_latest();
  // The newest finalized snapshot that loads: one that fails for what it
  // holds (damaged or missing files, anything but the sink's own failure)
  // is skipped for the one before it, with the line "[Tarnwick] Skipped
  // snapshot {id} (step {step}) because it does not load: {error}". restart
  // is called before each attempt after the first, to drop what the sink
  // handed out for the failed one. When none loads, the newest one's error.
  Result<Uuid> load_latest_that_loads(const TensorSink& sink, const std::function<void()>& restart);
  std::vector<SnapshotInfo> list_snapshots();
  // The record of snapshot id, finalized or not, for describing it, in
  // the view a load would have. Checkpoint not found "Snapshot {id}" when
  // the catalogue lacks it.
  Result<Snapshot> snapshot(const Uuid& id);
  // What the files of each listed finalized snapshot take in the store,
  // by id. Measures every pack, so listings leave it out.
  SnapshotBytes stored_bytes();
  // Settles as load does, then Core::verify.
  Result<std::vector<TensorFault>> verify(const Uuid& id);

  // The multi-rank protocol (Core). create_snapshot and finalize_snapshot
  // run after flush: a failed background save is reported instead, and
  // rank 0's own share is in place before finalization counts the packs.
  // save_rank goes through the background saver as save_tensors does
  // (returning once the tensors are copied; its failure is raised by the
  // next save or flush); without the saver it returns once the pack is
  // written.
  Result<Uuid> create_snapshot(std::uint64_t step, Metadata metadata);
  Result<void> save_rank(const Uuid& id, const TensorCopier& copy_tensors,
                         CopyTiming timing = CopyTiming::BeforeReturn, std::uint64_t copy_bytes = 0);
  Result<void> save_rank(const Uuid& id, std::vector<TensorData> tensors);
  Result<void> finalize_snapshot(const Uuid& id,
                                 std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero());

  // Waits for an in-flight background save (its failure stays stored), then
  // copies everything to the bucket and reports (see RemoteSyncer::sync_all).
  // Without a bucket nothing happens.
  Result<void> sync_now();
  // Waits for an in-flight background save, then pulls the store back from
  // the bucket (see restore_from_remote in sync/restore.h); false without a
  // bucket.
  Result<bool> restore_from_remote();
  // From now on the bucket holds this manager's end only while it makes
  // progress: its requests that move no byte for a few seconds end
  // (RemoteSyncer::begin_shutdown). For the process's exit, before it
  // waits for calls in progress. Any thread; never waits.
  void begin_remote_shutdown();
  // Waits for an in-flight background save (its failure stays stored),
  // then carries out the syncs queued so far and stops the syncer
  // (RemoteSyncer::finish: at deadline, if given, what is left ends; the
  // bucket's missing snapshots are named on stderr). Later syncs fail as
  // with the syncer gone. Destruction does the same without a deadline.
  void finish_remote(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Waits for an in-flight background save (its failure stays stored), then
  // forces a full merge and waits for its outcome: true when snapshots were
  // folded, false when there was nothing to merge or no merger
  // (merge_stride 0).
  Result<bool> merge_now();

  // The store's own retention and lineage settings (what governs it,
  // whatever its managers were given).
  std::pair<RetentionPolicy, LineageConfig> retention_settings();
  // Replaces them, then drops what retention drops under the new ones, in
  // one catalogue edit; the files go as a save's drops do. After flush, on
  // rank 0 of a writable store only.
  Result<void> set_retention(const RetentionPolicy& retention, const LineageConfig& lineage);
  // Deletes snapshot id and, forced, the deltas based on it (see
  // plan_deletion for what is refused); returns the deleted ids. Its files
  // go once their readers let go. After flush, on rank 0 of a writable
  // store only.
  Result<std::vector<Uuid>> delete_snapshot(const Uuid& id, bool force);

  Core& core() { return *core_; }

  // Finishes the last background save and releases the store. When no
  // other coordinator is left in the process, the idle large buffers kept
  // for later saves are freed too.
  ~Coordinator();

 private:
  explicit Coordinator(std::shared_ptr<Core> core);
  // The one consistent view every reader of a snapshot starts from: the
  // background save finished (its stored failure reported) and, on ranks
  // other than 0, what rank 0 recorded since taken in.
  Result<void> settle_for_reading();

  std::shared_ptr<Core> core_;
  // Declared after core_ so it is destroyed first: the last save finishes
  // before the Core is released.
  std::unique_ptr<AsyncSaver> saver_;
  std::atomic<std::int64_t> last_queue_wait_nanos_{0};
  bool read_only_ = false;  // set once, before the coordinator is shared

  // Invalid configuration naming what would have written, when read-only.
  Result<void> writable(const char* what) const;
};

}  // namespace tarnwick
