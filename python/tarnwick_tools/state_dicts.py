"""A model's, an optimizer's and a scheduler's state as the named tensors and
metadata of one snapshot, saved and loaded in one process.

Tensors are named "model/{state_dict key}", "optimizer/{parameter name}/{state
key}" and "extra/{name}". An optimizer's parameter groups (hyperparameters and
which parameters each holds) and any non-tensor state values go into the
snapshot's metadata under "tarnwick_tools.optimizer", a scheduler's state dict
under "tarnwick_tools.scheduler", both as JSON.

`tarnwick_tools.torch` (one process) and `tarnwick_tools.distributed` (every
rank's share) are built on this module, through `tarnwick_tools.loading`
for loads; it imports none of them.
"""

import collections
import functools
import json
import types
import weakref

import torch


MODEL, OPTIMIZER, EXTRA = "model/", "optimizer/", "extra/"
OPTIMIZER_RECORD = "tarnwick_tools.optimizer"
SCHEDULER_RECORD = "tarnwick_tools.scheduler"
OWN_KEYS = (OPTIMIZER_RECORD, SCHEDULER_RECORD)
# Each rank's optimizer record in a multi-rank snapshot: RANK_RECORD + its rank.
RANK_RECORD = OPTIMIZER_RECORD + "/"


def _cpu(value, what):
    if not torch.is_tensor(value):
        raise TypeError(f"{what} is a {type(value).__name__}, not a tensor")
    value = value.detach()
    if value.device.type != "cpu":
        value = value.cpu()
    return value if value.is_contiguous() else value.contiguous()


def param_names(model, optimizer):
    """The name each of the optimizer's parameters is saved under, by
    id(param): its name in the model, or "#{position}" (across the
    parameter groups) for a parameter the model does not have."""
    named = {}
    if model is not None:
        for name, param in model.named_parameters():
            named.setdefault(id(param), name)
    names, position = {}, 0
    for group in (optimizer.param_groups if optimizer is not None else ()):
        for param in group["params"]:
            names.setdefault(id(param), named.get(id(param), f"#{position}"))
            position += 1
    return names


class OptimizerSet:
    """Several optimizers over disjoint parameters (a ZeroRedundancyOptimizer
    for the replicated parameters and a plain one for the sharded ones, say)
    saved and loaded as one: their parameter groups one after the other,
    their states together."""

    def __init__(self, optimizers):
        self.optimizers = list(optimizers)

    @property
    def param_groups(self):
        return [group for optimizer in self.optimizers for group in optimizer.param_groups]

    @property
    def state(self):
        merged = {}
        for optimizer in self.optimizers:
            merged.update(optimizer.state)
        return merged

    def __setstate__(self, state):
        groups = iter(state["param_groups"])
        for optimizer in self.optimizers:
            mine = [next(groups) for _ in optimizer.param_groups]
            params = {id(p) for group in mine for p in group["params"]}
            values = collections.defaultdict(dict, {p: v for p, v in state["state"].items() if id(p) in params})
            optimizer.__setstate__({"state": values, "param_groups": mine})

    def split(self, state_dict):
        """A state dict of the set (parameters numbered across all its
        groups) as one state dict per optimizer, each numbered from 0."""
        out, groups, start = [], iter(state_dict["param_groups"]), 0
        for optimizer in self.optimizers:
            mine = [dict(next(groups)) for _ in optimizer.param_groups]
            count = sum(len(group["params"]) for group in mine)
            for group in mine:
                group["params"] = [i - start for i in group["params"]]
            state = {i - start: v for i, v in state_dict["state"].items() if start <= i < start + count}
            out.append({"state": state, "param_groups": mine})
            start += count
        return out


def optimizer_set(optimizer):
    """None, one optimizer, or an OptimizerSet for a list or tuple of them."""
    if isinstance(optimizer, (list, tuple)):
        return OptimizerSet(optimizer)
    return optimizer


def _own(value, source):
    """value, or a copy of it when it still shares memory with source."""
    return value.clone() if value.data_ptr() == source.data_ptr() and value.numel() else value


def flatten(model, optimizer, extra, overlapped=False, *, names=None, model_keys=None):
    """(name to CPU tensor, the optimizer's record or None, the names of the
    tensors to store in their own dtype whatever save_dtype says).

    `overlapped`: for a save whose copy runs while training goes on, in
    which only an optimizer's step waits for the copy (`guard_step`). What
    else a training step may change in place, the model's buffers (a batch
    norm's running statistics change in the forward pass) and the `extra`
    tensors, is copied here; the parameters and the optimizer's state are
    left to the save's copy.

    `names`: the name of each parameter by id (`param_names` of the model
    and the optimizer by default); `model_keys`: the model's state keys to
    save (all by default)."""
    tensors, keep = {}, []
    if names is None:
        names = param_names(model, optimizer)
    if model is not None:
        params = {p.data_ptr() for p in model.parameters()} if overlapped else ()
        for key, value in model.state_dict().items():
            if model_keys is not None and key not in model_keys:
                continue
            tensors[MODEL + key] = _cpu(value, f"model state '{key}'")
            if overlapped and value.data_ptr() not in params:
                tensors[MODEL + key] = _own(tensors[MODEL + key], value)
    record = None
    if optimizer is not None:
        record = {"param_groups": [], "scalars": {}}
        for group in optimizer.param_groups:
            settings = {k: _encode(v, f"parameter group setting '{k}'")
                        for k, v in group.items() if k != "params"}
            group_names = [names[id(param)] for param in group["params"]]
            record["param_groups"].append({"params": group_names, "settings": settings})
            for name, param in zip(group_names, group["params"]):
                for key, value in optimizer.state.get(param, {}).items():
                    if torch.is_tensor(value):
                        stored = f"{OPTIMIZER}{name}/{key}"
                        tensors[stored] = _cpu(value, f"optimizer state {key!r}")
                        if is_counter(value):
                            keep.append(stored)
                    else:
                        what = f"optimizer state {key!r} of parameter '{name}'"
                        record["scalars"].setdefault(name, {})[key] = _encode(value, what)
    for key, value in (extra or {}).items():
        tensors[EXTRA + key] = _cpu(value, f"extra '{key}'")
        if overlapped:
            tensors[EXTRA + key] = _own(tensors[EXTRA + key], value)
    return tensors, record, keep


def overlaps(wait_for_copy, optimizer):
    """Whether a save_state copies overlapped with training: by default when
    an optimizer's step can wait for the copy."""
    if wait_for_copy is None:
        return optimizer is not None
    if not isinstance(wait_for_copy, bool):
        raise TypeError(f"wait_for_copy must be True, False or None, not {type(wait_for_copy).__name__}")
    return not wait_for_copy


def guard_step(manager, optimizer):
    """Makes the optimizer's next `step` wait until the copy of the save the
    manager has just started is done (`manager.wait_copied()`), so the step
    never changes a parameter or a state tensor the copy still reads. The
    whole copy is waited for, not only what the step changes: optimizers
    change all their tensors in their first fused operation (the foreach
    and fused implementations are torch's defaults), so a step could start
    no sooner. This torch has no step pre-hooks: `step` is wrapped once per
    optimizer, as a method of it, so a scheduler made afterwards wraps it in
    turn."""
    if isinstance(optimizer, OptimizerSet):
        for one in optimizer.optimizers:
            guard_step(manager, one)
        return
    guard = optimizer.__dict__.get("_tarnwick_copy_guard")
    if guard is None:
        guard = optimizer.__dict__["_tarnwick_copy_guard"] = _CopyGuard()
        original = optimizer.step

        @functools.wraps(original)
        def step(self, *args, **kwargs):
            guard.wait()
            return original(*args, **kwargs)

        optimizer.step = types.MethodType(step, optimizer)
    guard.manager = weakref.ref(manager)


class _CopyGuard:
    """The manager whose copy the next step waits for, until it has. Held
    weakly: a manager let go closes its store (waiting for the copy), and
    the optimizer must not keep it open."""

    manager = None

    def wait(self):
        held, self.manager = self.manager, None
        manager = held() if held is not None else None
        if manager is None:
            return
        try:
            manager.wait_copied()
        except ValueError:
            pass  # closed since: close waits for the copy


def is_counter(value):
    """Optimizer state that a cast rule must not touch: a scalar (0-dim or
    one element, such as Adam's float `step`) or an integer tensor. A cast
    of a step count changes it (bf16 keeps 8 bits: 70001 becomes 70144)."""
    return value.dim() == 0 or value.numel() == 1 or not (value.is_floating_point() or value.is_complex())


def json_text(record):
    return json.dumps(record, separators=(",", ":"))


def scheduler_record(scheduler):
    """The JSON text of a scheduler's state_dict()."""
    state = scheduler.state_dict()
    return json.dumps(_encode(state, f"scheduler state of {type(scheduler).__name__}"),
                      separators=(",", ":"))


def _encode(value, what, inside=None):
    """Plain values as JSON: a tuple becomes {"tuple": [...]}, a dict
    {"dict": [[key, value], ...]} (keys of any plain type, order kept)."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (tuple, list)):
        items = [_encode(v, what, inside or type(value).__name__) for v in value]
        return {"tuple": items} if isinstance(value, tuple) else items
    if isinstance(value, dict):
        return {"dict": [[_encode(k, what, "dict"), _encode(v, what, "dict")] for k, v in value.items()]}
    if inside is not None and torch.is_tensor(value):
        raise TypeError(f"{what} is a {inside} holding tensors; save_state keeps tensors only as "
                        "state values of their own, and plain numbers, strings, lists, tuples and "
                        "dicts of them")
    raise TypeError(f"{what} is a {type(value).__name__}; save_state keeps tensors and plain "
                    "numbers, strings, lists, tuples and dicts of them")


def _decode(value):
    if isinstance(value, dict):
        if "dict" in value:
            return {_decode(k): _decode(v) for k, v in value["dict"]}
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


def result(snapshot, tensors, optimizer_state, scheduler_state, missing, unexpected, missing_extra=()):
    """What load_state returns, from what a plan loaded (tensors by stored name)."""
    metadata = {k: v for k, v in snapshot["metadata"].items()
                if k not in OWN_KEYS and not k.startswith(RANK_RECORD)}
    return {
        "snap_id": snapshot["id"],
        "step": snapshot["step"],
        "metadata": metadata,
        "model": collections.OrderedDict((n[len(MODEL):], t) for n, t in tensors.items() if n.startswith(MODEL)),
        "optimizer": optimizer_state,
        "scheduler": scheduler_state,
        "missing_keys": missing,
        "unexpected_keys": unexpected,
        "extra": {n[len(EXTRA):]: t for n, t in tensors.items() if n.startswith(EXTRA)},
        "missing_extra": sorted(missing_extra),
        "tensors": tensors,
    }


class Plan:
    """Where each tensor of a snapshot goes: a live model or optimizer tensor
    of the same shape and dtype, or a new tensor. Every check is made before
    anything is loaded."""

    def __init__(self, snapshot, records, model, optimizer, record_key=OPTIMIZER_RECORD, strict=True,
                 scheduler=None):
        self.snapshot, self.model, self.optimizer = snapshot, model, optimizer
        self.strict, self.scheduler = strict, scheduler
        self.missing, self.unexpected = [], []
        text = snapshot["metadata"].get(SCHEDULER_RECORD)
        self.scheduler_state = _decode(json.loads(text)) if text is not None else None
        if scheduler is not None and text is None:
            raise ValueError(f"snapshot {snapshot['id']} holds no scheduler saved by save_state")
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
        if (missing or unexpected) and self.strict:
            raise ValueError(f"snapshot {self.snapshot['id']} does not fit the model: "
                             f"missing {missing[:5]}, unexpected {unexpected[:5]} "
                             "(strict=False loads what fits)")
        self.missing, self.unexpected = missing, unexpected
        for key, tensor in live.items():
            name = MODEL + key
            if name not in self.records:
                continue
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
        if isinstance(self.optimizer, OptimizerSet) and optimizer_state is not None:
            optimizer_state = self.optimizer.split(optimizer_state)
        if self.scheduler is not None:
            # A copy: load_state_dict may keep or change what it is given.
            self.scheduler.load_state_dict(_decode(json.loads(self.snapshot["metadata"][SCHEDULER_RECORD])))
        return result(self.snapshot, tensors, optimizer_state, self.scheduler_state, self.missing, self.unexpected)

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
