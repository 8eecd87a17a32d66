"""tarnwick: a checkpoint manager for machine-learning training.

One `TarnwickManager` per process keeps a store directory of snapshots.
Tensors go in as `torch.Tensor` objects (CPU, contiguous) or as
`(shape, dtype, bytes)` tuples, and come back as `bytearray` objects in the
dtype they were saved in.
"""

import os
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, TypedDict, Union

__version__: str

TensorValue = Union["torch.Tensor", Tuple[Sequence[int], str, Union[bytes, bytearray, memoryview]]]


class SnapshotInfo(TypedDict):
    step: int
    id: str
    is_delta: bool
    total_compressed: int
    total_raw: int
    skipped_tensors: int
    delta_tensors: int
    full_tensors: int
    ranks: int
    metadata: Dict[str, str]
    # The zstd level its payloads were written at (0: uncompressed). A
    # background save that fell behind training may use a faster level than
    # the configured one; a merged snapshot gives the configured level.
    compression_level: int
    base_snapshot_id: Optional[str]  # the snapshot a delta stands on; None for a full one
    created_at: str  # RFC 3339, UTC
    rollback_lineage: bool  # kept by retention as a rollback point
    world_size: int  # the number of ranks the snapshot was written by


class TensorDescription(TypedDict):
    name: str
    shape: List[int]
    dtype: str  # the caller's
    stored_dtype: str  # after any cast on save
    storage: str  # "Full", "DeltaXor", "Skipped" or "Alias"
    raw_size: int  # stored bytes before compression
    compressed_size: int  # 0 for Skipped and Alias
    base_snapshot: Optional[str]  # the snapshot a Skipped or DeltaXor record refers to
    alias_of: Optional[str]
    quant_scale: Optional[float]  # fp8 storage only
    hash_raw: str
    # For a piece of a global tensor: the global shape and where the piece
    # lies in it; None for a whole tensor.
    global_shape: Optional[List[int]]
    global_offsets: Optional[List[int]]


class SnapshotDescription(TypedDict):
    id: str
    step: int
    created_at: str  # RFC 3339, UTC
    base_snapshot_id: Optional[str]
    finalized: bool
    metadata: Dict[str, str]
    ranks: List[int]
    rank: int  # whose tensors follow
    tensors: List[TensorDescription]
    world_size: int


class TarnwickManager:
    """High-performance checkpoint manager for ML training."""

    def __init__(
        self,
        storage_root: Union[str, "os.PathLike[str]"] = "./checkpoints",
        compression_level: int = 3,
        max_full_snapshots: int = 5,
        max_deltas_per_full: int = 10,
        full_every_steps: int = 5000,
        delta_max_ratio: float = 0.95,
        world_size: int = 1,
        rank: int = 0,
        merge_stride: int = 0,
        merge_max_chain: int = 10,
        rollback_interval_steps: int = 10000,
        max_rollback_snapshots: int = 3,
        max_total_snapshots: Optional[int] = None,
        s3_bucket: Optional[str] = None,
        s3_region: str = "us-east-1",
        s3_prefix: str = "",
        s3_endpoint: Optional[str] = None,
        s3_access_key: Optional[str] = None,
        s3_secret_key: Optional[str] = None,
        s3_path_style: bool = False,
        sync_every_n_saves: int = 100,
        save_dtype: Union[None, str, Mapping[str, str]] = None,
        async_save: bool = True,
        keep_base_in_memory: bool = True,
        *,
        max_store_bytes: Optional[int] = None,
        sync_timeout: float = 3600.0,
        adaptive_compression: bool = True,
        read_only: bool = False,
    ) -> None:
        """Open (or create) the store at `storage_root`; a path with a NUL
        character raises ValueError before anything is created.

        `compression_level` 0 stores payloads uncompressed; any other value is
        a zstd level, from -131072 (fastest) to 22 (strongest), as this
        build's libzstd gives them; `delta_max_ratio` is 0 or more (a tensor
        is stored as a delta when the delta compresses below that fraction of
        the full payload). Other values raise RuntimeError("Invalid
        configuration: compression_level 100 is outside zstd's levels
        -131072..22 (...)") or ("... delta_max_ratio must be a number of 0 or
        more (...), not nan") before anything is created. `save_dtype` narrows float tensors on save: a dtype
        name for every tensor ("bf16", "fp16", "fp8", "fp8_e5m2", ...), or a
        dict of glob pattern to dtype name where the first matching pattern
        wins ("none" exempts). Tensors come back in the dtype they were
        given in. With `async_save`, `save_tensors` returns once the tensors
        are copied and the save runs in the background.

        With `adaptive_compression` (the default) the background saver keeps
        pace with training: when a save is still running as the next one
        arrives, or takes longer than the time between the last two saves,
        the next saves use a faster zstd level (down to -1), and they come
        back to `compression_level` once the saver keeps up again. It never
        compresses harder than `compression_level`; a saver that keeps up
        writes exactly what it would without it. Each snapshot's level is in
        `list_snapshots`; with TARNWICK_PROFILE=1 a "[tarnwick profile] pace:"
        line says when and why the level changed. False keeps every save at
        `compression_level` (same bytes whatever the timing).

        A non-zero `merge_stride` starts a background merger: after every
        save, once `merge_stride` deltas sit on one full snapshot the older
        ones are dropped (the newest alone holds the latest state), and once
        `merge_max_chain` deltas follow the newest full snapshot they are
        folded with it into a new full snapshot (metadata "full_merge":
        "true", "merged_deltas": their count).

        Naming `s3_bucket` sets up the bucket the store is mirrored to, on
        any S3-compatible service: `s3_access_key` and `s3_secret_key` are
        then required (ValueError("s3_access_key required when s3_bucket is
        set"), then the same for the secret key), objects go under
        `s3_prefix`, and a custom `s3_endpoint` (scheme, host, optional
        port) is always addressed path-style, whatever `s3_path_style` says.
        Nothing is sent to the bucket by the constructor. The secret key
        only signs requests: it appears in no error, log line or repr.

        Retention keeps `max_full_snapshots` full snapshots with their deltas
        and at most `max_total_snapshots` snapshots, beside the rollback
        lineage; a cap that is not 0 never drops the newest snapshot or the
        base it needs, a cap of 0 keeps nothing but the lineage.
        `max_store_bytes` (keyword only) is a budget for the store's packs: after every
        save and merge, snapshots are dropped until it is met (lineage
        points first, then the oldest full snapshots with their deltas, then
        single deltas), never the newest snapshot, its base, or one being
        read; one line on stderr says when it cannot be met. These settings
        are stored in the store's manifest, and the stored ones govern when
        the store is opened again.

        Before a save writes its pack, it compares the free space of the
        store's disk with what the previous save of its kind wrote; if it is
        short, it first drops what retention would drop after the save, and
        if that is not enough it fails with RuntimeError("IO error: Not
        enough free space ...") naming both figures, writing nothing.

        With `read_only`, the store is only read: its manifest.json as it is
        at construction (one consistent object, even while another process
        writes the store), no start-up repair, no threads, nothing created or
        written, so a read-only directory will do. The settings other than
        `rank` then do nothing. A folder without manifest.json raises
        RuntimeError("Checkpoint not found: {root} is not a tarnwick store:
        it has no manifest.json"), a path that does not exist
        RuntimeError("Checkpoint not found: {root} does not exist"), and
        every method that would write raises
        RuntimeError("Invalid configuration: the store was opened read-only;
        {method} would write to it").

        An `s3_endpoint` whose scheme is not http:// or https:// raises
        ValueError. `sync_timeout` (seconds, positive) bounds one sync of
        the bucket, `sync_now`'s wait included; requests still in flight
        then are ended and `sync_now` raises.
        """

    read_only: bool
    # The byte budget the store holds itself to (the one recorded in it), or None.
    max_store_bytes: Optional[int]

    def save_tensors(
        self,
        step: int,
        tensors: Mapping[str, TensorValue],
        metadata: Optional[Mapping[str, str]] = None,
        *,
        keep_dtype: Optional[Iterable[str]] = None,
        wait_for_copy: bool = True,
        placement: Optional[Mapping[str, Tuple[Sequence[int], Sequence[int]]]] = None,
    ) -> str:
        """Save a checkpoint (single-rank mode).

        Values may be `(shape, dtype, bytes)` tuples or `torch.Tensor` objects.
        A tensor is read through `data_ptr()` with the GIL released, so its
        storage must not be mutated, resized or freed for the duration of this
        call — the calling thread is blocked inside it, so only another Python
        thread can do that. See the stub in `tarnwick.pyi` for the contract as
        users see it.

        A tuple whose dtype is a torch dtype name ("float32", "bfloat16", ...)
        must hold exactly the bytes its shape needs, or ValueError("tensor 'x'
        has 10 bytes of data, but shape [2, 3] of float32 needs 24"); any other
        dtype text is stored with whatever bytes it comes with.

        Contract: tensors must be CPU and contiguous. The call returns the new
        snapshot's id once the tensors are copied (with `async_save`) or once
        the snapshot is recorded (without). After it returns the tensors may be
        changed freely. With `async_save`, a call first waits for the previous
        background save to finish and only then copies the tensors, so that
        one copy of the state is held at a time. A failed background save is
        raised by the next
        `save_tensors` or `flush`, as RuntimeError("Storage backend error:
        Background save failed: ...").

        `step` is a whole number from 0 to 2**64-1, else ValueError("step
        must be a whole number from 0 to 18446744073709551615, got -1").
        `keep_dtype` names tensors stored in their own dtype whatever
        `save_dtype` says (a step count, say); ValueError("keep_dtype names
        'x', which is not among the tensors") for a name not given.

        `wait_for_copy=False` (with `async_save`) returns the id before the
        tensors are copied: the copy runs on the worker pool while the caller
        goes on (the next forward and backward pass, say), and the caller
        must not change, resize or free the tensors until `wait_copied()`
        has returned; the next `save_tensors`, `flush` and `close` wait for
        the copy too. The values are kept alive until the copy is done. Each
        torch tensor's version counter (`_version`, raised by every in-place
        change, through any view or alias of its storage) is read at the
        call and again once the copy is done: a tensor changed meanwhile
        fails the save, nothing of it is recorded, and the next
        `save_tensors` or `flush` raises RuntimeError("Storage backend
        error: Background save failed: Integrity check failed: expected
        tensor 'w' unchanged during its overlapped copy (version 3), got
        version 4: it was changed in place before wait_copied() returned;
        the save is dropped"). A torch tensor that keeps no version counter
        (made under `torch.inference_mode`) is copied before the call
        returns. Without `async_save` the call saves before it returns, as
        it does by default.

        At interpreter exit the process waits for every save that returned an
        id, daemon threads' included. A call that a daemon thread makes while
        the interpreter exits keeps the GIL, and this one then returns only
        once its save is on disk. A wait that lasts is announced on standard
        error ("[Tarnwick] exit: waiting for the background save of step
        900 (512.0 MiB, about 60 s left, judging by the previous save);
        Ctrl-C gives it up"); a Ctrl-C then ends the process at once (status
        130) with nothing of that save recorded, saying which step was not
        saved.
        """

    def flush(self) -> None:
        """Block until any in-flight background save completes.
        Raises if the background save failed."""

    def wait_copied(self) -> None:
        """Block until the copy of a save made with `wait_for_copy=False` is
        done; from then on its tensors may change. Returns at once when no
        such copy runs. Raises nothing: a copy that failed fails its save,
        which the next `save_tensors` or `flush` raises."""

    def close(self, timeout: Optional[float] = None) -> None:
        """Finish the background save, carry out the syncs to the bucket queued so
        far, and release the store; every later call raises ValueError.

        No final sync is added: call sync_now first for one. `timeout` bounds the
        wait for the bucket in seconds; None waits while it makes progress (a
        request that moves no byte for 5 s ends its sync either way). What the
        bucket is then still missing is named on stderr. Raises the background
        save's failure, as flush does. Deleting the manager and the interpreter's
        exit close it the same way, without a timeout; closing again does nothing."""

    def last_queue_wait(self) -> float:
        """Seconds the last `save_tensors` spent waiting for the previous save.

        Call it straight after `save_tensors`, on the same thread, and it
        describes that call. See `Coordinator::last_queue_wait` for what the
        number is and why it is worth having apart: a caller timing its own
        save sees the shadow copy and this wait as one duration, and they have
        different causes and different remedies. `TARNWICK_PROFILE=1` prints it
        too, but a log line is not available to a program."""

    def load(self, snap_id: str) -> Dict[str, bytearray]:
        """Load one snapshot: tensor name to its bytes, in the dtype it was saved in.

        Waits for a background save first. Raises ValueError when `snap_id`
        is not a UUID and RuntimeError("Checkpoint not found: Snapshot ...")
        when the store has no such snapshot."""

    def load_into(self, snap_id: str, buffers: Mapping[str, Union["torch.Tensor", bytearray, memoryview, "numpy.ndarray"]],
                  *, regions: Optional[Mapping[str, Sequence[int]]] = None) -> Optional[int]:
        """Load the named tensors of one snapshot straight into the caller's
        tensors or buffers, for example the tensors a resumed model already has:

            manager.load_into(snap, {f"model/{k}": v for k, v in model.state_dict().items()})

        A `torch.Tensor` (bfloat16 included) is written at its data_ptr(), as
        `save_tensors` reads it: it must be on the CPU, contiguous, and of the
        shape and dtype the tensor was saved with (ValueError("the tensor for
        'w' has shape [4] of float16, but the snapshot holds shape [4] of
        float32"), and ValueErrors naming the device or the missing
        contiguity), and must not be resized or freed by another thread
        during the call. Any other buffer must be writable and contiguous (a
        bytearray, a memoryview, a NumPy array) and exactly as long as the
        tensor in the dtype it was saved in. Every name and length is checked
        before anything is written: KeyError("tensor 'x' is not in snapshot
        ..."), ValueError("the buffer for tensor 'w' holds 15 bytes, but the
        tensor has 16 (shape [4] of float32)"), TypeError for a value that is
        neither. Tensors left out are not read at all.
        Waits for a background save first; the bytes are decoded with the GIL
        released. Failures of the load itself raise RuntimeError as `load`
        does; the buffers' contents are then unspecified.

        With `regions` (a dict, maybe empty) the snapshot may have been
        written at any world size, and every buffer is filled from whichever
        ranks' packs hold it: for a global tensor (saved as pieces with
        `placement`) the region at `regions[name]` (zeros when not named) of
        the buffer's shape (a torch tensor; another buffer gets the whole
        tensor), assembled from every piece that overlaps it, reading only
        the stored frames that hold it; a whole tensor by name from any rank
        that saved it, or, when several ranks saved one without a placement
        (per-rank state), from this rank's own pack. Errors name the tensor,
        the region and what is missing: "region [0:9, 0:4] of tensor 'w':
        it lies outside the global shape [8, 4]", "tensor 'rng' was saved by
        ranks 0, 1 of snapshot ... without a placement, each its own; rank 2
        did not save it ...", and damage names the piece's rank and pack.
        Returns the payload bytes read from the store."""

    def load_latest(self, *, fallback: bool = False) -> Tuple[str, Dict[str, bytearray]]:
        """Load the newest finalized snapshot: (its id, tensor name to bytes).

        Raises RuntimeError("Checkpoint not found: No finalized snapshots") on
        an empty store.

        With fallback=True, a snapshot that does not load (a damaged pack, a
        deleted snapshot directory) is skipped for the one before it, with
        the line "[Tarnwick] Skipped snapshot {id} (step {step}) because it
        does not load: {error}" on standard error; the newest snapshot that
        loads is returned. When none loads, the newest one's error is
        raised. Off by default: a resume that silently went back would hide
        the damage."""

    def list_snapshots(self) -> List[SnapshotInfo]:
        """The finalized snapshots, oldest first, with their sizes and metadata."""

    def stored_bytes(self) -> Dict[str, int]:
        """What the files of each finalized snapshot take in the store, by id."""

    def describe(self, snap_id: str, rank: Optional[int] = None) -> SnapshotDescription:
        """Snapshot `snap_id` as the catalogue records it, with every tensor of
        `rank` (default: this manager's rank) in record order. Reads no
        payload. RuntimeError("Checkpoint not found: Snapshot {id}") for an id
        the catalogue lacks, "Rank {rank} not found in snapshot {id} (its
        ranks: ...)" for a rank it lacks."""

    def verify(self, snap_id: str) -> List[Tuple[str, str]]:
        """Load every tensor of `snap_id` (this manager's rank) on its own, with
        every check a load makes, and return (name, error text) for each one
        that fails, in record order; an empty list means the snapshot is
        sound. Errors of the snapshot as a whole raise as `load` does."""

    def set_retention(self, **settings: Optional[int]) -> Dict[str, Optional[int]]:
        """Change the retention settings the store keeps, then drop at once what
        they no longer keep (as retention after a save does). Takes
        max_full_snapshots, max_deltas_per_full, full_every_steps,
        max_total_snapshots, max_store_bytes, rollback_interval_steps and
        max_rollback_snapshots; those not given stay, and None lifts
        max_total_snapshots or max_store_bytes. Returns every setting now
        stored; with no argument it changes nothing. TypeError for another
        name; RuntimeError("Invalid configuration: ...") on a read-only
        manager or a rank other than 0."""

    def delete_snapshot(self, snap_id: str, *, force: bool = False) -> List[str]:
        """Delete snapshot `snap_id` and return the ids deleted. Refused
        (RuntimeError "Invalid configuration: Not deleting snapshot {id} (step
        {n}): ...") for the newest snapshot and for a full snapshot a kept
        delta needs, unless `force` (a forced base takes its deltas with
        it), and for a snapshot a merge is folding; RuntimeError("Checkpoint
        not found: Snapshot {id}") for an id the store lacks. A snapshot a
        load is reading loses its files once the load is done. Rank 0 of a
        writable store only."""

    def create_snapshot(self, step: int, metadata: Optional[Mapping[str, str]] = None) -> str:
        """Multi-rank mode, rank 0: record a new, unfinalized snapshot in the
        shared store and return its id, which the script hands to every rank
        (for example with torch.distributed.broadcast_object_list). It is
        stored against the newest full snapshot when a single-rank save
        would be. RuntimeError("Invalid configuration: create_snapshot runs
        on rank 0 only, ...") on any other rank."""

    def save_rank(self, snap_id: str, tensors: Mapping[str, TensorValue], *,
                  keep_dtype: Optional[Iterable[str]] = None, wait_for_copy: bool = True,
                  placement: Optional[Mapping[str, Tuple[Sequence[int], Sequence[int]]]] = None) -> None:
        """Multi-rank mode, every rank: write this rank's tensors (any set of
        names; each rank's share is its own) into snapshot `snap_id`. Tensors
        are read as `save_tensors` reads them. With `async_save` (the
        default) the call returns once the tensors are copied and the pack
        is written in the background: `flush` waits for it, and a failure is
        raised by `flush` or the next save. Without it, the call returns once
        the pack is written. `wait_for_copy=False` returns before the
        tensors are copied, as for `save_tensors`. RuntimeError("Checkpoint not found: Snapshot
        {id}") when rank 0 has not created `snap_id`; RuntimeError("Invalid
        configuration: Snapshot {id} is already finalized: ...") when rank 0
        has recorded it already (nothing is written); RuntimeError("Invalid
        configuration: rank 3 cannot save into snapshot {id}: it was created
        at world_size 3 ...") from a rank outside the snapshot's world size.

        `placement` declares tensors pieces of global tensors: name to
        (global_shape, offsets), the piece lying at offsets in the global
        tensor. Finalization refuses pieces of one tensor that overlap, leave
        part of it uncovered or disagree on its shape or dtype, naming the
        tensor and the ranks. Pieces load at any world size with
        `load_into(..., regions=...)`."""

    def finalize_snapshot(self, snap_id: str, timeout: Optional[float] = None) -> None:
        """Multi-rank mode, rank 0: record the snapshot once every rank's
        pack is in place, after which it is listed and loadable, and apply
        retention. Waits first for this rank's own background save, then up
        to `timeout` seconds for the other ranks' packs (the interpreter
        lock is released meanwhile); None waits 300 s with `async_save`
        (whose `save_rank` returns before the pack is written) and not at
        all without it. RuntimeError("Invalid configuration:
        Cannot finalize: only 1/2 ranks have saved") while a rank's pack is
        missing. Without a wait the snapshot stays unfinalized and can be
        finalized once that rank has saved; after a wait ("... after waiting
        5.0s; missing rank(s): 1") it is abandoned: its record and the packs
        of the ranks that saved are removed, with a line on stderr. A newer
        snapshot's finalization removes an older unfinalized one likewise.
        Refused on any rank but 0."""

    def merge_now(self) -> bool:
        """Fold the newest full snapshot and its deltas into a new full snapshot
        now, and wait for the outcome. Returns True when snapshots were folded,
        False when nothing was merged: without a merger (`merge_stride` 0, the
        default) or without deltas to fold.

        Waits first for the background save in flight (its failure stays for
        `flush`). While loads read the snapshots to fold, the merge waits for
        them, rechecking at least once a second; if they hold on for 300 s it
        raises RuntimeError("Storage backend error: Forced merge stood down
        after 300s: ..."). Saves and loads go on while the merge runs."""

    def sync_now(self) -> None:
        """Push everything to remote storage and wait for it.

        Raises if the data did not reach the remote, rather than logging and
        returning: a run whose checkpoints are not leaving the machine should
        find out while it can still do something about it."""

    def restore_from_remote(self) -> bool:
        """Pull this store back from the remote. Returns whether anything came.

        For a machine that came up without the store it had — replaced after a
        preemption, or simply given a different rank than last time. Until
        2026-08-19 the remote was push-only, so the bucket held the checkpoint
        and no path led back to it."""
