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
Parameters the ranks split between them along one dimension (`sharded=`)
are saved by every rank as its piece of the global tensor.

A job of another world size resumes from the snapshot: each rank loads its
share of the split parameters, the state of the parameters its optimizer
holds now (a ZeroRedundancyOptimizer's new partition), and its own per-rank
`extra` where it saved any (see `load_state`).

The collectives these helpers need go through a gloo group of their own,
made once per set of ranks, so they never interleave with the training's.
As `torch.distributed.new_group` requires, the first call must be made by
every process of the default group.
"""

import threading
from typing import Any, Dict, Mapping, Optional

import torch
import torch.distributed as dist

from . import loading, state_dicts

FINALIZE_TIMEOUT = 600.0
RANK_RECORD = state_dicts.RANK_RECORD

_groups: Dict[Optional[tuple], Any] = {}
_pending: Dict[int, "_Finalizer"] = {}


def active(group=None) -> bool:
    """Whether the helpers run the multi-rank protocol."""
    return group is not None or (dist.is_available() and dist.is_initialized() and dist.get_world_size() > 1)


def save_state(manager: Any, step: int, model: Optional[torch.nn.Module] = None,
               optimizer: Any = None,
               extra: Optional[Mapping[str, torch.Tensor]] = None,
               metadata: Optional[Mapping[str, str]] = None, *, scheduler: Any = None, group=None,
               model_sharded: bool = False, sharded: Optional[Mapping[str, int]] = None,
               finalize_timeout: float = FINALIZE_TIMEOUT, wait_for_copy: Optional[bool] = None) -> str:
    """Saves this rank's share as part of one multi-rank snapshot and returns
    its id (the same on every rank). Rank 0's finalization waits up to
    `finalize_timeout` seconds for the other ranks' packs. Rank 0's
    `scheduler` state is saved, for every rank to load. As in one process,
    the optimizer's scalar state and integer tensors are stored in their own
    dtype whatever `save_dtype` says, and the copy of the parameters and the
    optimizer's state overlaps training until the optimizer's next `step`,
    as `tarnwick_tools.torch.save_state` describes (`wait_for_copy`).

    `sharded` ({state key: dimension}) names the model's parameters that
    the ranks split between them along that dimension, in rank order (rank
    0's rows first, and so on): every rank saves its piece as part of the
    global tensor (the ranks' local sizes are gathered to place it), and so
    does the state of such a parameter shaped like its piece (Adam's
    moments, a momentum buffer); its other state (a step count) is saved by
    rank 0. `optimizer` may be a list of optimizers over disjoint
    parameters, such as a ZeroRedundancyOptimizer for the replicated
    parameters and a plain one for the sharded ones (a
    ZeroRedundancyOptimizer assumes every rank holds the same parameters)."""
    pg, rank, world = _group_of(manager, group)
    outer = state_dicts.optimizer_set(optimizer)
    local = _local_optimizer(outer)
    overlapped = state_dicts.overlaps(wait_for_copy, outer)
    sharded = dict(sharded or {})
    placed, local_shapes = _places(model, sharded, pg, rank, world)
    keys = None if rank == 0 or model_sharded else set(sharded)
    tensors, record, keep = state_dicts.flatten(model, local, extra, overlapped, model_keys=keys,
                                                names=state_dicts.param_names(model, outer))
    placement = _placement(tensors, placed, local_shapes, rank)
    if record is not None:
        record["named"] = True  # by the model, or by place among all the optimizer's parameters
    keep = [name for name in keep if name in tensors]
    records = [None] * world
    dist.all_gather_object(records, record, group=pg)
    box = [None, None]
    if rank == 0:
        try:
            _finish(manager)
            box[0] = manager.create_snapshot(step, _metadata(metadata, records, scheduler))
        except Exception as error:  # every rank raises it, not rank 0 alone
            box[1] = f"{type(error).__name__}: {error}"
    dist.broadcast_object_list(box, src=_root(pg, group), group=pg)
    snap, problem = box
    if problem is not None:
        raise RuntimeError(f"no checkpoint at step {step}: rank 0 failed: {problem}")
    manager.save_rank(snap, tensors, keep_dtype=keep, wait_for_copy=not overlapped, placement=placement)
    if overlapped and outer is not None:
        # The outer optimizer's step: a ZeroRedundancyOptimizer's also
        # writes the other ranks' updates into the parameters.
        state_dicts.guard_step(manager, outer)
    if rank == 0:
        _pending[id(manager)] = _Finalizer(manager, snap, finalize_timeout)
    return snap


def load_state(manager: Any, snap_id: Optional[str] = None,
               model: Optional[torch.nn.Module] = None,
               optimizer: Any = None, *, scheduler: Any = None,
               strict: bool = True, group=None, model_sharded: bool = False,
               sharded: Optional[Mapping[str, int]] = None) -> Dict[str, Any]:
    """Loads this rank's share of one snapshot (the latest finalized when
    `snap_id` is None, as rank 0 sees it) and returns what
    `tarnwick_tools.torch.load_state` returns for it. Unless `model_sharded`,
    the model is read on rank 0 and sent to the other ranks.

    The snapshot may have been written by a job of another world size.
    Then, and whenever it holds pieces of global tensors, each rank finds
    what it needs in whichever ranks' packs hold it: the parameters named in
    `sharded` are this rank's share of the global tensor (the ranks' local
    sizes along the dimension laid end to end in rank order, as at save),
    the optimizer takes the state of the parameters it holds now (a
    ZeroRedundancyOptimizer's new partition) from the ranks that saved
    them, and a per-rank `extra` tensor (one several ranks saved) comes
    from this rank's own pack; a rank the snapshot's job did not have goes
    without it, and the result's "missing_extra" names it. The state of a
    plain optimizer that every rank keeps whole loads from this rank's own
    pack, and a rank that did not save it takes the lowest saving rank's
    (sent over the helpers' group). Per-rank model state (`model_sharded`)
    loads from this rank's own pack; a rank that did not save it gets an
    error naming the ranks that did. A failure on any rank is raised on
    every rank."""
    pg, rank, world = _group_of(manager, group)
    sharded = dict(sharded or {})
    box = [None, None, None]
    if rank == 0:
        try:
            _finish(manager)
            manager.flush()
            snapshot = loading.chosen(manager, snap_id)
            box[0] = snapshot
            box[2] = bool(sharded) or snapshot.get("world_size", 1) != world or any(
                r.get("global_shape") is not None for r in manager.describe(snapshot["id"])["tensors"])
        except Exception as error:
            box[1] = error
    root = _root(pg, group)
    dist.broadcast_object_list(box, src=root, group=pg)
    snapshot, problem, resharded = box
    if problem is not None:
        raise problem
    outer = state_dicts.optimizer_set(optimizer)
    local = _local_optimizer(outer)
    placed = _places(model, sharded, pg, rank, world)[0] if resharded else {}
    loaded, failure = None, None
    try:
        if resharded:
            from . import reshard

            manager.flush()
            plan = reshard.Plan(manager, snapshot, model, local, names=state_dicts.param_names(model, outer),
                                placed=placed, model_keys=None if rank == 0 or model_sharded else set(sharded),
                                rank=rank, strict=strict, scheduler=scheduler, world=world)
            plan.load(manager)
        else:
            loaded = loading.load(manager, snapshot["id"], model if rank == 0 or model_sharded else None,
                                      local, record_key=RANK_RECORD + str(rank), strict=strict,
                                      scheduler=scheduler)
    except Exception as error:  # every rank raises, none waits for the others' next collective
        failure = error
    failures = [None] * world
    dist.all_gather_object(failures, None if failure is None else f"{type(failure).__name__}: {failure}", group=pg)
    if failure is not None:
        raise failure
    failed = next(((r, text) for r, text in enumerate(failures) if text is not None), None)
    if failed is not None:
        raise RuntimeError(f"snapshot {snapshot['id']} did not load on rank {failed[0]}: {failed[1]}")
    if resharded:
        # Per-rank optimizer state for the ranks that did not save it.
        for name, source, shape, dtype in plan.lent:
            buffer = plan.targets.get(name)
            if buffer is None or (rank != source and rank in plan.records[name]):
                buffer = torch.empty(shape, dtype=dtype)
            dist.broadcast(buffer, src=dist.get_global_rank(pg, source) if group is not None else source, group=pg)
        loaded = plan.apply()
    if model is not None and not model_sharded:
        with torch.no_grad():
            for key, value in model.state_dict().items():
                if key not in sharded:
                    dist.broadcast(value, src=root, group=pg)
        loaded["model"] = model.state_dict()
    for one in (outer.optimizers if isinstance(outer, state_dicts.OptimizerSet) else [outer]):
        if hasattr(one, "_sync_param_groups") and hasattr(one, "optim"):
            # ZeroRedundancyOptimizer copies its own groups into the shard's at
            # each step: it takes the loaded hyperparameters from the shard.
            one._sync_param_groups(one.optim.param_groups, one.param_groups)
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
    shard, or the optimizer itself (each of a set)."""
    from torch.distributed.optim import ZeroRedundancyOptimizer

    if isinstance(optimizer, state_dicts.OptimizerSet):
        return state_dicts.OptimizerSet(_local_optimizer(one) for one in optimizer.optimizers)
    return optimizer.optim if isinstance(optimizer, ZeroRedundancyOptimizer) else optimizer


def _root(pg, group):
    return dist.get_global_rank(pg, 0) if group is not None else 0


def _places(model, sharded, pg, rank, world):
    """This rank's pieces of the parameters named in `sharded` ((global
    shape, offsets) by state key, from every rank's local shape) and their
    local shapes. A problem on any rank is raised on every rank."""
    if not sharded:
        return {}, {}
    from . import reshard

    try:
        mine = (reshard.local_shapes(model, sharded), None)
    except ValueError as error:
        mine = (None, str(error))
    every = [None] * world
    dist.all_gather_object(every, mine, group=pg)
    for other, (_, problem) in enumerate(every):
        if problem is not None:
            raise ValueError(f"rank {other}: {problem}")
    return reshard.places([shapes for shapes, _ in every], sharded, rank), mine[0]


def _placement(tensors, placed, local, rank):
    """save_rank's placement of this rank's pieces (`placed`; `local`: the
    sharded parameters' local shapes). The state of a sharded parameter
    shaped like its piece is placed as the piece; its other state (a step
    count) is left to rank 0; a piece of no elements is not saved."""
    placement = {}
    for name in list(tensors):
        if name.startswith(state_dicts.MODEL):
            key = name[len(state_dicts.MODEL):]
            piece = True
        elif name.startswith(state_dicts.OPTIMIZER):
            key = name[len(state_dicts.OPTIMIZER):].rpartition("/")[0]
            piece = key in local and list(tensors[name].shape) == local[key]
        else:
            continue
        if key not in local:
            continue
        if piece and key in placed:
            placement[name] = placed[key]
        elif piece or rank != 0:
            del tensors[name]
    return placement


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
