"""A model's, an optimizer's and a scheduler's state through a TarnwickManager.

Tensors are named "model/{state_dict key}", "optimizer/{parameter name}/{state
key}" and "extra/{name}". An optimizer's parameter groups (hyperparameters and
which parameters each holds) and any non-tensor state values go into the
snapshot's metadata under "tarnwick_tools.optimizer", a scheduler's state
dict under "tarnwick_tools.scheduler", as JSON.

An optimizer's scalar state (0-dim or one-element tensors, such as Adam's
`step`) and its integer tensors are saved in their own dtype whatever the
manager's `save_dtype` rules say: a cast rule such as {"optimizer/*": "bf16"}
narrows the moments, never a step count.
"""

from typing import Any, Dict, Mapping, Optional, Sequence, Union

import torch

from . import distributed, loading, state_dicts
from .state_dicts import EXTRA, MODEL, OPTIMIZER, OPTIMIZER_RECORD, SCHEDULER_RECORD  # noqa: F401


Optimizers = Union[torch.optim.Optimizer, Sequence[torch.optim.Optimizer], None]


def state_tensors(model: Optional[torch.nn.Module] = None,
                  optimizer: Optimizers = None,
                  extra: Optional[Mapping[str, torch.Tensor]] = None) -> Dict[str, torch.Tensor]:
    """The flat dict of name to CPU tensor that `save_state` saves."""
    return state_dicts.flatten(model, state_dicts.optimizer_set(optimizer), extra)[0]


def save_state(manager: Any, step: int, model: Optional[torch.nn.Module] = None,
               optimizer: Optimizers = None,
               extra: Optional[Mapping[str, torch.Tensor]] = None,
               metadata: Optional[Mapping[str, str]] = None, *, scheduler: Any = None,
               group=None, wait_for_copy: Optional[bool] = None, **options) -> str:
    """Saves `model.state_dict()`, the optimizer's state, the scheduler's
    `state_dict()` (any object with state_dict/load_state_dict whose state
    is plain numbers, strings, lists, tuples and dicts) and `extra` (a
    mapping of name to tensor) as one snapshot and returns its id, as
    `manager.save_tensors` does. Tensors on another device, or not
    contiguous, are copied to contiguous CPU tensors first.

    The optimizer's scalar state (0-dim or one-element tensors, such as
    Adam's `step`) and its integer tensors are stored in their own dtype
    whatever the manager's `save_dtype` rules say. `optimizer` may be a
    list of optimizers over disjoint parameters (their parameter groups are
    kept one after the other); `load_state` then takes a list alike.

    With an optimizer and a manager with `async_save`, the call returns
    before the parameters and the optimizer's state are copied: the copy
    runs while the next forward and backward passes do, and the optimizer's
    next `step` waits until it is done (`step` is wrapped for that, once).
    The model's buffers (which a forward pass may change) and `extra` are
    copied before the call returns. Anything else that changes a parameter
    or a state tensor in place before that step (an exponential moving
    average written into the model, say) fails the save naming the tensor:
    the next `save_state` or `manager.flush()` raises it, and nothing of
    that save is recorded. `wait_for_copy=True` makes the call return only
    once everything is copied, as without an optimizer; `False` returns
    before the copy even without one, and the caller then calls
    `manager.wait_copied()` before changing what was saved.

    In a torch.distributed job of several processes (or with `group=`),
    every rank saves its own share of one snapshot: see
    `tarnwick_tools.distributed.save_state` for that and its `options`."""
    if _distributed_active(group):
        return distributed.save_state(manager, step, model, optimizer, extra, metadata, scheduler=scheduler,
                                      group=group, wait_for_copy=wait_for_copy, **options)
    optimizer = state_dicts.optimizer_set(optimizer)
    overlapped = state_dicts.overlaps(wait_for_copy, optimizer)
    tensors, record, keep = state_dicts.flatten(model, optimizer, extra, overlapped)
    metadata = dict(metadata or {})
    for key in state_dicts.OWN_KEYS:
        if key in metadata:
            raise ValueError(f"metadata key {key!r} is kept for the helpers' own records")
    if record is not None:
        metadata[OPTIMIZER_RECORD] = state_dicts.json_text(record)
    if scheduler is not None:
        metadata[SCHEDULER_RECORD] = state_dicts.scheduler_record(scheduler)
    snap = manager.save_tensors(step, tensors, metadata, keep_dtype=keep, wait_for_copy=not overlapped)
    if overlapped and optimizer is not None:
        state_dicts.guard_step(manager, optimizer)
    return snap


def load_state(manager: Any, snap_id: Optional[str] = None,
               model: Optional[torch.nn.Module] = None,
               optimizer: Optimizers = None, *, scheduler: Any = None,
               strict: bool = True, group=None, fallback: bool = False, **options) -> Dict[str, Any]:
    """Loads a snapshot (the latest when `snap_id` is None) and returns a dict:

    - "snap_id", "step", "metadata" (the caller's; the helpers' own keys left out),
    - "model": the model's state dict, for `model.load_state_dict`,
    - "optimizer": the optimizer's state dict, for `optimizer.load_state_dict`
      (a list of them for a list of optimizers), or None when the snapshot
      holds no optimizer (or, at a new world size, when none is given),
    - "scheduler": the scheduler's state dict, or None when none was saved,
    - "extra": the extra tensors by the names `save_state` was given,
    - "missing_extra": the names of per-rank extra tensors (saved by several
      ranks) this rank did not save, at a new world size; empty otherwise,
    - "tensors": every tensor of the snapshot by its stored name,
    - "missing_keys", "unexpected_keys": with `strict=False`, the model's
      state keys the snapshot lacks (left as they are) and the snapshot's
      model keys the model lacks (not written); empty otherwise.

    Every tensor has the shape and dtype the snapshot records (`manager.describe`). With
    `model`, its state tensors are overwritten in place (names, shapes and
    dtypes must match exactly, or ValueError before anything is written;
    with `strict=False` only the names may differ). With `optimizer`, its
    parameter groups take the saved hyperparameters and its state the saved
    values, in place where a state tensor of the same shape and dtype exists.
    With `scheduler`, its `load_state_dict` takes the saved state. Bytes are
    decoded straight into the destination tensors.

    `manager` is any `tarnwick.TarnwickManager`, a read-only one included;
    its rank's tensors are loaded. A snapshot written at another world size
    than a `tarnwick_tools.TarnwickManager`'s, or one holding pieces of
    global tensors, loads whole: every global tensor assembled from its
    pieces, and every parameter's optimizer state from the rank that saved
    it (one process resumes, or evaluates, a multi-rank job's snapshot).

    With `fallback=True` and no `snap_id`, a snapshot that does not load (a
    damaged pack, a deleted snapshot directory) is skipped for the one
    before it, with the line "[Tarnwick] Skipped snapshot {id} (step {step})
    because it does not load: {error}" on standard error; the newest
    snapshot that loads is returned ("snap_id" says which). When none loads,
    the newest one's error is raised. One process only.

    In a torch.distributed job of several processes (or with `group=`),
    every rank loads its own share of one snapshot, at any world size: see
    `tarnwick_tools.distributed.load_state` (and its `sharded=`).
    """
    if _distributed_active(group):
        if fallback:
            raise ValueError("fallback=True chooses a snapshot in one process; in a torch.distributed "
                             "job every rank must load the same one: pass its snap_id")
        return distributed.load_state(manager, snap_id, model, optimizer, scheduler=scheduler, strict=strict,
                                      group=group, **options)
    optimizer = state_dicts.optimizer_set(optimizer)
    if fallback and snap_id is None:
        return loading.load_newest_that_loads(manager, model, optimizer, strict=strict, scheduler=scheduler)
    return loading.load(manager, snap_id, model, optimizer, strict=strict, scheduler=scheduler)


def _distributed_active(group):
    if group is None and not (torch.distributed.is_available() and torch.distributed.is_initialized()):
        return False
    return distributed.active(group)
