#pragma once
// The shared heart of one store: configuration, the local store, the
// catalogue (the manifest behind its lock), the pin registry, the pending
// remote deletes and the retained base. Shared by the caller's threads, the
// saver thread and the pool; it lives until its last holder lets go. The
// merger and the syncer hold the parts they need (state/), not the Core.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/config.h"
#include "state/inflight.h"
#include "state/pending_deletes.h"
#include "state/set_aside_files.h"
#include "state/shared_manifest.h"
#include "encoding/load_pipeline.h"
#include "encoding/save_pipeline.h"
#include "encoding/tensor.h"
#include "format/bytes.h"
#include "format/error.h"
#include "format/manifest.h"
#include "format/uuid.h"
#include "merger/merger.h"
#include "merger/unlink.h"
#include "sync/remote_syncer.h"
#include "runtime/reused_buffers.h"
#include "storage/storage.h"

namespace tarnwick {

// One finalized snapshot as list_snapshots reports it.
struct SnapshotInfo {
  std::uint64_t step = 0;
  Uuid id;
  bool is_delta = false;
  std::optional<Uuid> base_snapshot_id;
  Timestamp created_at{};
  // Kept by retention as a rollback point.
  bool rollback_lineage = false;
  std::uint64_t total_compressed = 0;
  std::uint64_t total_raw = 0;
  std::uint64_t skipped_tensors = 0;
  std::uint64_t delta_tensors = 0;
  std::uint64_t full_tensors = 0;
  std::uint64_t ranks = 0;
  std::uint32_t world_size = 1;  // the ranks it was written by
  Metadata metadata;
  // The snapshot's compression as a compression_level: 0 for none.
  std::int32_t compression_level = 0;
};

// A tensor of a snapshot that does not load, and why.
struct TensorFault {
  std::string name;
  TarnwickError error;
};

// Tensor name -> bytes in the caller's dtype.
using LoadedTensors = std::map<std::string, ReusedBytes>;

// Called by a rank's save just before its pack is committed; an error
// abandons the pack (nothing is written) and fails the save.
using PackGate = std::function<Result<void>()>;

// Whether a load decodes the named tensor.
using TensorFilter = std::function<bool(const std::string& name)>;

// One tensor of a snapshot as a load returns it.
struct TensorLayout {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::string dtype;  // the caller's
  std::uint64_t size = 0;
};

// One tensor a region load fills: the region of global tensor name at
// offsets (zeros when none) of the given shape (the whole global shape when
// none), in the caller's dtype (checked when given), written into out.
struct RegionRequest {
  std::string name;
  std::optional<std::vector<std::uint64_t>> offsets;
  std::optional<std::vector<std::uint64_t>> shape;
  std::optional<std::string> dtype;
  MutableByteSpan out;
};

// The store's manifest.json, or a new manifest (format 2, the config's
// retention, lineage and world size) when there is none yet. A damaged
// manifest is an error: it is never replaced automatically.
Result<Manifest> open_manifest(StorageBackend& storage, const CoordinatorConfig& config);

class Core {
 public:
  Core(CoordinatorConfig config, std::shared_ptr<StorageBackend> storage, Manifest manifest);

  // The store's writer lock, held by a writing rank 0 for the Core's whole
  // life (the first member, so the last to go); set once, before the Core
  // is shared.
  std::unique_ptr<WriterLock> writer_lock;
  const CoordinatorConfig config;
  const std::shared_ptr<StorageBackend> storage;
  const std::shared_ptr<InFlight> inflight = InFlight::create();
  // Disabled: the syncer finds what the bucket no longer needs by listing.
  const std::shared_ptr<PendingDeletes> pending_deletes;
  const std::shared_ptr<SetAsideFiles> set_aside_files = std::make_shared<SetAsideFiles>(storage);

  // How long a save waits for readers of the snapshots its retention
  // dropped before leaving their files in place. Tests shorten it.
  std::chrono::nanoseconds save_unlink_budget = std::chrono::seconds(30);

  const std::shared_ptr<SharedManifest> catalogue;
  // Set once, at a process exit that gives up its background save: from
  // then on no single-rank save records its snapshot.
  std::atomic<bool> recording_stopped{false};
  // Present when merge_stride is not 0; set once, before the Core is shared.
  // Released with the Core: its thread finishes the queued commands first.
  std::unique_ptr<DeltaMerger> merger;
  // Present when a bucket mirrors the store; set once, before the Core is
  // shared. Released with the Core after finishing what is queued.
  std::unique_ptr<RemoteSyncer> syncer;

  // What this store's drops are carried out on (see carry_out_drops).
  DropTarget drop_target() const { return {*storage, *catalogue, *pending_deletes, *inflight}; }

  // One single-rank save: base choice, encode and pack write on the pool,
  // manifest update, then the unlinking of what retention dropped and a
  // notify of the merger. Call
  // from outside the pool: unlinking may wait for loads, which need the
  // pool's workers to finish. Consumes the tensors. compression (the
  // configured one when absent) encodes the payloads and is recorded.
  Result<void> save_sync(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors,
                         Metadata metadata, std::optional<CompressionAlgo> compression = std::nullopt);

  // Encodes this rank's tensors against base (if any) and writes its pack
  // under directory; touches neither the manifest nor the merger.
  // compression: as for save_sync. A gate, if given, is asked just
  // before the pack is committed.
  Result<RankEntry> save_rank_tensors(const Uuid& id, const std::string& directory,
                                      const std::optional<Snapshot>& base,
                                      std::vector<TensorData> tensors, const Metadata& metadata,
                                      std::uint64_t step, Timestamp created_at,
                                      std::optional<CompressionAlgo> compression = std::nullopt,
                                      const PackGate& gate = {});


  // This rank's tensors of snapshot id, in their original dtypes, decoded
  // straight into the buffers sink hands out (see TensorSink). The sink is
  // called on the calling thread, which may be any thread, before anything
  // is decoded; the decoding runs on the pool. With a filter, only the
  // tensors it wants are asked of the sink and decoded (and what their
  // aliases point at, aside). The snapshot and its base stay pinned until
  // the call returns.
  Result<void> load(const Uuid& id, const TensorSink& sink, const TensorFilter& wanted = {});

  // Fills every request from whichever ranks' packs of snapshot id hold
  // it, whatever world size the snapshot was written at (region_load.cpp):
  // a global tensor's region from every piece that overlaps it, a whole
  // tensor by name (one saved by several ranks without a placement from
  // this rank's own pack). Every name, region and length is checked before
  // anything is read. Returns the payload bytes read from the store.
  Result<std::uint64_t> load_regions(const Uuid& id, std::vector<RegionRequest>& requests);

  // This rank's tensors of snapshot id as a load returns them, in record
  // order: name, shape, dtype and length in the caller's dtype. Reads no
  // payload.
  Result<std::vector<TensorLayout>> tensor_layouts(const Uuid& id);
  // The same into buffers of its own.
  Result<LoadedTensors> load(const Uuid& id);
  // Checks each of this rank's tensors of snapshot id with every check a
  // load makes, decoding each payload once into a buffer dropped at once,
  // and returns those that fail, in record order: one damaged record does
  // not hide the others. Errors only for the snapshot as a whole (unknown
  // id, rank not in it).
  Result<std::vector<TensorFault>> verify(const Uuid& id);

  // Multi-rank snapshots (see multi_rank.cpp): rank 0 creates one
  // (unfinalized, its base chosen as for a save, its record and the
  // manifest persisted), every rank saves its share into its own pack, rank
  // 0 finalizes it once every rank's pack is in place, waiting for them up
  // to wait. Errors: create and finalize on another rank (Invalid
  // configuration); "Snapshot {id}" (Checkpoint not found) for an id the
  // store lacks; save_rank into a finalized snapshot (Invalid configuration,
  // nothing written); "Cannot finalize: only {n}/{m} ranks have saved"
  // (Invalid configuration; after a wait, with how long and which ranks are
  // missing); the pack checks' errors.
  Result<Uuid> create_snapshot(std::uint64_t step, Metadata metadata);
  Result<void> save_rank(const Uuid& id, std::vector<TensorData> tensors);
  Result<void> finalize_snapshot(const Uuid& id,
                                 std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero());

  // Replaces the in-memory manifest by the store's; a store without one
  // leaves it as it is.
  Result<void> reload_manifest();
  // On ranks other than 0: reload_manifest when manifest.json changed since
  // this Core last read it (its stamp tells, without reading it); on a
  // store that cannot stamp its objects, always. Nothing on rank 0, which
  // writes it.
  Result<void> refresh_catalogue();

  // Fails unless this manager is rank 0, naming call.
  Result<void> only_on_rank_zero(std::string_view call) const;

  // The id of the last finalized snapshot in manifest order.
  Result<Uuid> latest_finalized();

  std::vector<SnapshotInfo> list_snapshots();

 private:
  // Step 0 of save_sync, outside the pool: the room the pack needs on the
  // store's disk, made by dropping early what retention would drop after
  // the save, or the IO error (ENOSPC) naming the bytes needed and free.
  Result<void> make_room(const Uuid& id, std::uint64_t step);
  // Steps 1-2 of save_sync, inside the pool: the record to add, and the
  // pin on its base, held until the record is in the catalogue.
  struct Written {
    Snapshot snapshot;
    std::optional<PinGuard> base_pin;
  };
  Result<Written> write_snapshot(const Uuid& id, std::uint64_t step, std::vector<TensorData> tensors,
                                 Metadata metadata, const CompressionAlgo& compression);

  struct RetainedSlot {
    Uuid snapshot_id;
    std::shared_ptr<const RetainedBase> base;
  };

  // Drops snapshot id if it is still unfinalized: finalization gave up on
  // it. A failure is printed, not returned.
  void abandon(const Uuid& id);


  // manifest.json as refresh_catalogue last read it.
  std::mutex stamp_mutex_;
  std::optional<ObjectStamp> catalogue_stamp_;  // guarded by stamp_mutex_

  std::mutex retained_mutex_;
  std::optional<RetainedSlot> retained_base_;  // guarded by retained_mutex_
  std::atomic<bool> save_dtype_warned_{false};
};

}  // namespace tarnwick
