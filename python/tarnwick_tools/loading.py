"""Which plan loads a snapshot: one of the same world size without pieces
of global tensors as `state_dicts` saved it, any other through `reshard`.
Above both, so that neither imports the other's user.
"""

import sys
import uuid

from . import reshard as resharding
from . import state_dicts


def load(manager, snap_id, model, optimizer, record_key=state_dicts.OPTIMIZER_RECORD, strict=True,
         scheduler=None, reshard=None):
    """load_state in one process; the optimizer's record is the snapshot
    metadata's `record_key`. With `strict` False, model tensors the snapshot
    lacks keep their values and snapshot tensors the model lacks are not
    written; both are named in the result. A snapshot of another world size
    than the manager's, or one holding pieces of global tensors, is loaded
    by `reshard(snapshot)`, a plan as `state_dicts.Plan` is (one process: the whole
    global tensors and every parameter's optimizer state)."""
    manager.flush()
    # Without an id the latest snapshot is chosen from the listing; a merge
    # may fold it away before it is loaded, and the next latest then serves.
    for attempt in range(3):
        snapshot = chosen(manager, snap_id)
        try:
            plan = _plan_for(manager, snapshot, model, optimizer, record_key, strict, scheduler, reshard)
            plan.load(manager)
            break
        except RuntimeError as error:
            if snap_id is not None or attempt == 2 or "Checkpoint not found" not in str(error):
                raise
    return plan.apply()


def _plan_for(manager, snapshot, model, optimizer, record_key, strict, scheduler, reshard):
    if reshard is None:
        def reshard(other):
            return resharding.Plan(manager, other, model, optimizer,
                                   names=state_dicts.param_names(model, optimizer), strict=strict,
                                   scheduler=scheduler)

    # A plain tarnwick.TarnwickManager does not say its world size; it loads
    # its own rank's share of a snapshot without placements, as before.
    world = getattr(manager, "world_size", None)
    if world is not None and snapshot.get("world_size", 1) != world:
        return reshard(snapshot)
    records = manager.describe(snapshot["id"])["tensors"]
    if any(record.get("global_shape") is not None for record in records):
        return reshard(snapshot)
    return state_dicts.Plan(snapshot, records, model, optimizer, record_key, strict, scheduler)


def load_newest_that_loads(manager, model, optimizer, strict=True, scheduler=None):
    """load of the newest finalized snapshot that loads, as
    `load_latest(fallback=True)` chooses it: each one that does not is
    skipped with a line on standard error; when none loads, the newest
    one's error."""
    manager.flush()
    newest_error = None
    for snapshot in reversed(manager.list_snapshots()):
        try:
            plan = _plan_for(manager, snapshot, model, optimizer, state_dicts.OPTIMIZER_RECORD, strict, scheduler,
                             None)
            plan.load(manager)
        except RuntimeError as error:
            print(f"[Tarnwick] Skipped snapshot {snapshot['id']} (step {snapshot['step']}) because it "
                  f"does not load: {error}", file=sys.stderr)
            newest_error = newest_error or error
            continue
        return plan.apply()
    raise newest_error or RuntimeError("Checkpoint not found: No finalized snapshots")


def chosen(manager, snap_id):
    snapshots = manager.list_snapshots()
    if snap_id is None:
        if not snapshots:
            raise RuntimeError("Checkpoint not found: No finalized snapshots")
        return snapshots[-1]
    wanted = str(uuid.UUID(snap_id))
    for snapshot in snapshots:
        if snapshot["id"] == wanted:
            return snapshot
    raise RuntimeError(f"Checkpoint not found: Snapshot {wanted}")
