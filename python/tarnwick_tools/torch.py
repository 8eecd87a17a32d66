"""A model's and an optimizer's state through a TarnwickManager.

Tensors are named "model/{state_dict key}", "optimizer/{parameter name}/{state
key}" and "extra/{name}". An optimizer's parameter groups (hyperparameters and
which parameters each holds) and any non-tensor state values go into the
snapshot's metadata under "tarnwick_tools.optimizer", as JSON.
"""

import collections
import json
import uuid
from typing import Any, Dict, Mapping, Optional

import torch


MODEL, OPTIMIZER, EXTRA = "model/", "optimizer/", "extra/"
OPTIMIZER_RECORD = "tarnwick_tools.optimizer"


def state_tensors(model: Optional[torch.nn.Module] = None,
                  optimizer: Optional[torch.optim.Optimizer] = None,
                  extra: Optional[Mapping[str, torch.Tensor]] = None) -> Dict[str, torch.Tensor]:
    """The flat dict of name to CPU tensor that `save_state` saves."""
    return _flatten(model, optimizer, extra)[0]


def save_state(manager: Any, step: int, model: Optional[torch.nn.Module] = None,
               optimizer: Optional[torch.optim.Optimizer] = None,
               extra: Optional[Mapping[str, torch.Tensor]] = None,
               metadata: Optional[Mapping[str, str]] = None, *, group=None, **options) -> str:
    """Saves `model.state_dict()`, the optimizer's state and `extra` (a
    mapping of name to tensor) as one snapshot and returns its id, as
    `manager.save_tensors` does. Tensors on another device, or not
    contiguous, are copied to contiguous CPU tensors first.

    In a torch.distributed job of several processes (or with `group=`),
    every rank saves its own share of one snapshot: see
    `tarnwick_tools.distributed.save_state` for that and its `options`."""
    if _distributed_active(group):
        from . import distributed
        return distributed.save_state(manager, step, model, optimizer, extra, metadata, group=group,
                                      **options)
    tensors, record = _flatten(model, optimizer, extra)
    metadata = dict(metadata or {})
    if OPTIMIZER_RECORD in metadata:
        raise ValueError(f"metadata key {OPTIMIZER_RECORD!r} is kept for the optimizer's "
                         "parameter groups")
    if record is not None:
        metadata[OPTIMIZER_RECORD] = json.dumps(record, separators=(",", ":"))
    return manager.save_tensors(step, tensors, metadata)


def load_state(manager: Any, snap_id: Optional[str] = None,
               model: Optional[torch.nn.Module] = None,
               optimizer: Optional[torch.optim.Optimizer] = None, *, group=None,
               **options) -> Dict[str, Any]:
    """Loads a snapshot (the latest when `snap_id` is None) and returns a dict:

    - "snap_id", "step", "metadata" (the caller's; the helpers' own key left out),
    - "model": the model's state dict, for `model.load_state_dict`,
    - "optimizer": the optimizer's state dict, for `optimizer.load_state_dict`,
      or None when the snapshot holds no optimizer,
    - "extra": the extra tensors by the names `save_state` was given,
    - "tensors": every tensor of the snapshot by its stored name.

    Every tensor has the shape and dtype the snapshot records (`manager.describe`). With
    `model`, its state tensors are overwritten in place (names, shapes and
    dtypes must match exactly, or ValueError before anything is written).
    With `optimizer`, its parameter groups take the saved hyperparameters and
    its state the saved values, in place where a state tensor of the same
    shape and dtype exists. Bytes are decoded straight into the destination
    tensors.

    `manager` is any `tarnwick.TarnwickManager`, a read-only one included;
    its rank's tensors are loaded.

    In a torch.distributed job of several processes (or with `group=`),
    every rank loads its own share of one snapshot: see
    `tarnwick_tools.distributed.load_state`.
    """
    if _distributed_active(group):
        from . import distributed
        return distributed.load_state(manager, snap_id, model, optimizer, group=group, **options)
    return _load_state(manager, snap_id, model, optimizer)


def _distributed_active(group):
    if group is None and not (torch.distributed.is_available() and torch.distributed.is_initialized()):
        return False
    from . import distributed
    return distributed.active(group)


def _load_state(manager, snap_id, model, optimizer, record_key=OPTIMIZER_RECORD):
    """load_state in one process; the optimizer's record is the snapshot
    metadata's `record_key`."""
    manager.flush()
    # Without an id the latest snapshot is chosen from the listing; a merge
    # may fold it away before it is loaded, and the next latest then serves.
    for attempt in range(3):
        snapshot = _chosen(manager, snap_id)
        try:
            plan = _Plan(snapshot, manager.describe(snapshot["id"])["tensors"], model, optimizer, record_key)
            plan.load(manager)
            break
        except RuntimeError as error:
            if snap_id is not None or attempt == 2 or "Checkpoint not found" not in str(error):
                raise
    return plan.apply()


def _chosen(manager, snap_id):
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


def _cpu(value, what):
    if not torch.is_tensor(value):
        raise TypeError(f"{what} is a {type(value).__name__}, not a tensor")
    value = value.detach()
    if value.device.type != "cpu":
        value = value.cpu()
    return value if value.is_contiguous() else value.contiguous()


def _param_names(model, optimizer):
    """Per parameter group, the name each parameter is saved under: its name
    in the model, or "#{position}" for a parameter the model does not have."""
    named = {}
    if model is not None:
        for name, param in model.named_parameters():
            named.setdefault(id(param), name)
    names, position = [], 0
    for group in optimizer.param_groups:
        names.append([])
        for param in group["params"]:
            names[-1].append(named.get(id(param), f"#{position}"))
            position += 1
    return names


def _flatten(model, optimizer, extra):
    tensors = {}
    if model is not None:
        for key, value in model.state_dict().items():
            tensors[MODEL + key] = _cpu(value, f"model state '{key}'")
    record = None
    if optimizer is not None:
        record = {"param_groups": [], "scalars": {}}
        for names, group in zip(_param_names(model, optimizer), optimizer.param_groups):
            settings = {k: _encode(v, f"parameter group setting '{k}'")
                        for k, v in group.items() if k != "params"}
            record["param_groups"].append({"params": names, "settings": settings})
            for name, param in zip(names, group["params"]):
                for key, value in optimizer.state.get(param, {}).items():
                    if torch.is_tensor(value):
                        tensors[f"{OPTIMIZER}{name}/{key}"] = _cpu(value, f"optimizer state {key!r}")
                    else:
                        what = f"optimizer state {key!r} of parameter '{name}'"
                        record["scalars"].setdefault(name, {})[key] = _encode(value, what)
    for key, value in (extra or {}).items():
        tensors[EXTRA + key] = _cpu(value, f"extra '{key}'")
    return tensors, record


def _encode(value, what):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, tuple):
        return {"tuple": [_encode(v, what) for v in value]}
    if isinstance(value, list):
        return [_encode(v, what) for v in value]
    raise TypeError(f"{what} is a {type(value).__name__}; save_state keeps tensors and plain "
                    "numbers, strings, lists and tuples of them")


def _decode(value):
    if isinstance(value, dict):
        return tuple(_decode(v) for v in value["tuple"])
    if isinstance(value, list):
        return [_decode(v) for v in value]
    return value


def _torch_dtype(record):
    dtype = getattr(torch, record["dtype"], None)
    if not isinstance(dtype, torch.dtype):
        raise ValueError(f"tensor '{record['name']}' has dtype {record['dtype']!r}, "
                         "which this torch does not have")
    return dtype


def _byte_view(tensor):
    return tensor.reshape(-1).view(torch.uint8).numpy()


class _Plan:
    """Where each tensor of a snapshot goes: a live model or optimizer tensor
    of the same shape and dtype, or a new tensor. Every check is made before
    anything is loaded."""

    def __init__(self, snapshot, records, model, optimizer, record_key=OPTIMIZER_RECORD):
        self.snapshot, self.model, self.optimizer = snapshot, model, optimizer
        self.records = {r["name"]: r for r in records}
        self.dtypes = {name: _torch_dtype(r) for name, r in self.records.items()}
        self.targets = {}       # name -> tensor the bytes are written into
        self.copy_back = {}     # live tensor that cannot take bytes -> its CPU target
        text = snapshot["metadata"].get(record_key)
        self.optimizer_record = json.loads(text) if text is not None else None
        if model is not None:
            self._plan_model(model)
        if optimizer is not None:
            self._plan_optimizer(optimizer)
        for name in self.records:
            if name not in self.targets:
                self._fresh(name)

    def _fresh(self, name):
        self.targets[name] = torch.empty(self.records[name]["shape"], dtype=self.dtypes[name])

    def _take(self, name, live):
        if live.device.type == "cpu" and live.is_contiguous():
            self.targets[name] = live
        else:
            self._fresh(name)
            self.copy_back[name] = live

    def _matches(self, name, live):
        record = self.records[name]
        return tuple(live.shape) == tuple(record["shape"]) and live.dtype == self.dtypes[name]

    def _plan_model(self, model):
        live = model.state_dict()
        saved = [n[len(MODEL):] for n in self.records if n.startswith(MODEL)]
        missing = [k for k in live if MODEL + k not in self.records]
        unexpected = [k for k in saved if k not in live]
        if missing or unexpected:
            raise ValueError(f"snapshot {self.snapshot['id']} does not fit the model: "
                             f"missing {missing[:5]}, unexpected {unexpected[:5]}")
        for key, tensor in live.items():
            name = MODEL + key
            if not self._matches(name, tensor):
                record = self.records[name]
                raise ValueError(f"'{name}' is {record['dtype']} {record['shape']} in snapshot "
                                 f"{self.snapshot['id']}, but {tensor.dtype} {list(tensor.shape)} "
                                 "in the model")
            self._take(name, tensor)

    def _plan_optimizer(self, optimizer):
        if self.optimizer_record is None:
            raise ValueError(f"snapshot {self.snapshot['id']} holds no optimizer saved by save_state")
        saved = self.optimizer_record["param_groups"]
        groups = optimizer.param_groups
        if len(saved) != len(groups) or any(len(s["params"]) != len(g["params"])
                                            for s, g in zip(saved, groups)):
            raise ValueError(f"snapshot {self.snapshot['id']} has parameter groups of sizes "
                             f"{[len(s['params']) for s in saved]}, the optimizer "
                             f"{[len(g['params']) for g in groups]}")
        for s, g in zip(saved, groups):
            for name, param in zip(s["params"], g["params"]):
                state = optimizer.state.get(param, {})
                for key, value in state.items():
                    stored = f"{OPTIMIZER}{name}/{key}"
                    if stored in self.records and torch.is_tensor(value) and \
                            self._matches(stored, value):
                        self._take(stored, value)

    def load(self, manager):
        buffers, seen = {}, set()
        for name, tensor in self.targets.items():
            view = _byte_view(tensor)
            # Tied weights share memory; one write fills both names.
            key = (view.__array_interface__["data"][0], view.nbytes)
            if not (view.nbytes and key in seen):
                seen.add(key)
                buffers[name] = view
        manager.load_into(self.snapshot["id"], buffers)

    def apply(self):
        for name, live in self.copy_back.items():
            with torch.no_grad():
                live.copy_(self.targets[name])
        tensors = {name: self.targets[name] for name in self.records}
        optimizer_state = self._optimizer_state(tensors)
        if self.optimizer is not None:
            self._apply_optimizer(optimizer_state)
        metadata = {k: v for k, v in self.snapshot["metadata"].items()
                    if k != OPTIMIZER_RECORD and not k.startswith(OPTIMIZER_RECORD + "/")}
        return {
            "snap_id": self.snapshot["id"],
            "step": self.snapshot["step"],
            "metadata": metadata,
            "model": collections.OrderedDict(
                (n[len(MODEL):], t) for n, t in tensors.items() if n.startswith(MODEL)),
            "optimizer": optimizer_state,
            "extra": {n[len(EXTRA):]: t for n, t in tensors.items() if n.startswith(EXTRA)},
            "tensors": tensors,
        }

    def _optimizer_state(self, tensors):
        """The optimizer's state dict, parameters numbered across groups as
        torch numbers them."""
        if self.optimizer_record is None:
            return None
        by_param = collections.defaultdict(dict)
        for name, tensor in tensors.items():
            if name.startswith(OPTIMIZER):
                param, _, key = name[len(OPTIMIZER):].rpartition("/")
                by_param[param][key] = tensor
        for param, values in self.optimizer_record["scalars"].items():
            for key, value in values.items():
                by_param[param][key] = _decode(value)
        state, groups, position = {}, [], 0
        for saved in self.optimizer_record["param_groups"]:
            group = {k: _decode(v) for k, v in saved["settings"].items()}
            group["params"] = []
            for name in saved["params"]:
                if name in by_param:
                    state[position] = by_param[name]
                group["params"].append(position)
                position += 1
            groups.append(group)
        return {"state": state, "param_groups": groups}

    def _apply_optimizer(self, optimizer_state):
        params = [p for g in self.optimizer.param_groups for p in g["params"]]
        state = collections.defaultdict(dict)
        for position, values in optimizer_state["state"].items():
            state[params[position]] = dict(values)
        groups = []
        for live, saved in zip(self.optimizer.param_groups, optimizer_state["param_groups"]):
            group = dict(live)
            group.update({k: v for k, v in saved.items() if k != "params"})
            groups.append(group)
        # As Optimizer.load_state_dict finishes, minus its copies of the state.
        self.optimizer.__setstate__({"state": state, "param_groups": groups})
