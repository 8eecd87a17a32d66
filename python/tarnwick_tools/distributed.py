"""`save_state` and `load_state` across the ranks of a torch.distributed job.

`tarnwick_tools.torch.save_state` and `load_state` come here when
torch.distributed is initialized with more than one process, or when a
`group=` is given. Every rank of the group calls them at the same point, with
a manager of its own rank (`tarnwick_tools.TarnwickManager(store,
world_size=..., rank=...)` on a store directory all ranks share):

- save: rank 0 creates the snapshot and the id goes to every rank; every rank
  saves its own share with `save_rank` (in the background when the manager
  has `async_save`: the call returns once the share is copied); a thread on
  rank 0 finalizes the snapshot once every rank's pack has landed, while
  training goes on. A failed finalization is raised on every rank by the
  next `save_state`; `finish(manager)` waits for the last one.
- load: rank 0 picks the snapshot (the latest finalized, unless one is named)
  and every rank loads its own share of that one.

What a rank's share holds: its optimizer state (for a
`ZeroRedundancyOptimizer`, the shard this rank keeps), its `extra` tensors,
and the model: on rank 0 only by default, since data-parallel ranks hold the
same model (the loaded model is sent from rank 0 to the others); on every
rank with `model_sharded=True`, for models whose ranks hold different parts.

The collectives these helpers need go through a gloo group of their own,
made once per set of ranks, so they never interleave with the training's.
As `torch.distributed.new_group` requires, the first call must be made by
every process of the default group.
"""

import threading
from typing import Any, Dict, Mapping, Optional

import torch
import torch.distributed as dist

from . import state_dicts

FINALIZE_TIMEOUT = 600.0
RANK_RECORD = state_dicts.OPTIMIZER_RECORD + "/"

_groups: Dict[Optional[tuple], Any] = {}
_pending: Dict[int, "_Finalizer"] = {}


def active(group=None) -> bool:
    """Whether the helpers run the multi-rank protocol."""
    return group is not None or (dist.is_available() and dist.is_initialized() and dist.get_world_size() > 1)


def save_state(manager: Any, step: int, model: Optional[torch.nn.Module] = None,
               optimizer: Optional[torch.optim.Optimizer] = None,
               extra: Optional[Mapping[str, torch.Tensor]] = None,
               metadata: Optional[Mapping[str, str]] = None, *, scheduler: Any = None, group=None,
               model_sharded: bool = False, finalize_timeout: float = FINALIZE_TIMEOUT,
               wait_for_copy: Optional[bool] = None) -> str:
    """Saves this rank's share as part of one multi-rank snapshot and returns
    its id (the same on every rank). Rank 0's finalization waits up to
    `finalize_timeout` seconds for the other ranks' packs. Rank 0's
    `scheduler` state is saved, for every rank to load. As in one process,
    the optimizer's scalar state and integer tensors are stored in their own
    dtype whatever `save_dtype` says, and the copy of the parameters and the
    optimizer's state overlaps training until the optimizer's next `step`,
    as `tarnwick_tools.torch.save_state` describes (`wait_for_copy`)."""
    pg, rank, world = _group_of(manager, group)
    local = _local_optimizer(optimizer)
    overlapped = state_dicts.overlaps(wait_for_copy, optimizer)
    tensors, record, keep = state_dicts.flatten(model if rank == 0 or model_sharded else None, local, extra,
                                                overlapped)
    records = [None] * world
    dist.all_gather_object(records, record, group=pg)
    box = [None, None]
    if rank == 0:
        try:
            _finish(manager)
            box[0] = manager.create_snapshot(step, _metadata(metadata, records, scheduler))
        except Exception as error:  # every rank raises it, not rank 0 alone
            box[1] = f"{type(error).__name__}: {error}"
    dist.broadcast_object_list(box, src=dist.get_global_rank(pg, 0) if group is not None else 0, group=pg)
    snap, problem = box
    if problem is not None:
        raise RuntimeError(f"no checkpoint at step {step}: rank 0 failed: {problem}")
    manager.save_rank(snap, tensors, keep_dtype=keep, wait_for_copy=not overlapped)
    if overlapped and optimizer is not None:
        # The outer optimizer's step: a ZeroRedundancyOptimizer's also
        # writes the other ranks' updates into the parameters.
        state_dicts.guard_step(manager, optimizer)
    if rank == 0:
        _pending[id(manager)] = _Finalizer(manager, snap, finalize_timeout)
    return snap


def load_state(manager: Any, snap_id: Optional[str] = None,
               model: Optional[torch.nn.Module] = None,
               optimizer: Optional[torch.optim.Optimizer] = None, *, scheduler: Any = None,
               strict: bool = True, group=None, model_sharded: bool = False) -> Dict[str, Any]:
    """Loads this rank's share of one snapshot (the latest finalized when
    `snap_id` is None, as rank 0 sees it) and returns what
    `tarnwick_tools.torch.load_state` returns for it. Unless `model_sharded`,
    the model is read on rank 0 and sent to the other ranks."""
    pg, rank, world = _group_of(manager, group)
    box = [snap_id, None]
    if rank == 0:
        try:
            _finish(manager)
            if snap_id is None:
                listed = manager.list_snapshots()
                if not listed:
                    raise RuntimeError("Checkpoint not found: No finalized snapshots")
                box[0] = listed[-1]["id"]
        except Exception as error:
            box[1] = error
    root = dist.get_global_rank(pg, 0) if group is not None else 0
    dist.broadcast_object_list(box, src=root, group=pg)
    snap_id, problem = box
    if problem is not None:
        raise problem
    local = _local_optimizer(optimizer)
    loaded = state_dicts.load(manager, snap_id, model if rank == 0 or model_sharded else None, local,
                              record_key=RANK_RECORD + str(rank), strict=strict, scheduler=scheduler)
    if model is not None and not model_sharded:
        with torch.no_grad():
            for value in model.state_dict().values():
                dist.broadcast(value, src=root, group=pg)
        loaded["model"] = model.state_dict()
    if local is not optimizer and hasattr(optimizer, "_sync_param_groups"):
        # ZeroRedundancyOptimizer copies its own groups into the shard's at
        # each step: it takes the loaded hyperparameters from the shard.
        optimizer._sync_param_groups(local.param_groups, optimizer.param_groups)
    return loaded


def finish(manager: Any) -> None:
    """Waits until this rank's share of the last snapshot `save_state` made
    is written and, on rank 0, for that snapshot's finalization, and raises
    their failure. Call it on every rank before the job ends: a process that
    exits without running its atexit hooks (a torch.multiprocessing worker
    does) drops its share still being written, and a snapshot whose
    finalization is cut short stays unfinalized (never listed)."""
    _finish(manager)
    manager.flush()


def _finish(manager):
    finalizer = _pending.pop(id(manager), None)
    if finalizer is not None:
        finalizer.result()


class _Finalizer:
    """Rank 0's finalization of one snapshot, on a thread of its own: it
    waits for this rank's background save and every other rank's pack."""

    def __init__(self, manager, snap, timeout):
        self.snap, self.error = snap, None
        # A daemon: a job that fails elsewhere must not wait at exit for
        # ranks that will never save.
        self.thread = threading.Thread(target=self._run, args=(manager, timeout), daemon=True,
                                       name="tarnwick-finalize")
        self.thread.start()

    def _run(self, manager, timeout):
        try:
            manager.finalize_snapshot(self.snap, timeout=timeout)
        except Exception as error:
            self.error = error

    def result(self):
        self.thread.join()
        if self.error is not None:
            raise RuntimeError(f"snapshot {self.snap} was not finalized: {self.error}") from self.error


def _group_of(manager, group):
    """The helpers' own gloo group over the ranks of `group` (the default
    group when None), this rank's number in it and its size."""
    ranks = tuple(dist.get_process_group_ranks(group)) if group is not None else None
    pg = _groups.get(ranks)
    if pg is None:
        pg = _groups[ranks] = dist.new_group(ranks=list(ranks) if ranks else None, backend="gloo")
    rank, world = dist.get_rank(pg), dist.get_world_size(pg)
    mine = (getattr(manager, "rank", None), getattr(manager, "world_size", None))
    if mine != (rank, world):
        raise ValueError(f"this process is rank {rank} of {world}, and its manager says rank {mine[0]} "
                         f"of {mine[1]}: create it with tarnwick_tools.TarnwickManager(store, "
                         f"world_size={world}, rank={rank})")
    return pg, rank, world


def _local_optimizer(optimizer):
    """The part of the optimizer this rank keeps: a ZeroRedundancyOptimizer's
    shard, or the optimizer itself."""
    from torch.distributed.optim import ZeroRedundancyOptimizer

    return optimizer.optim if isinstance(optimizer, ZeroRedundancyOptimizer) else optimizer


def _metadata(metadata, records, scheduler):
    out = dict(metadata or {})
    for key in out:
        if key in state_dicts.OWN_KEYS or key.startswith(RANK_RECORD):
            raise ValueError(f"metadata key {key!r} is kept for the helpers' own records")
    for rank, record in enumerate(records):
        if record is not None:
            out[RANK_RECORD + str(rank)] = state_dicts.json_text(record)
    if scheduler is not None:
        out[state_dicts.SCHEDULER_RECORD] = state_dicts.scheduler_record(scheduler)
    return out
