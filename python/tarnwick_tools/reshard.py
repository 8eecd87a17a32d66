"""A snapshot loaded by a job of another world size than the one that wrote
it, or one holding pieces of global tensors.

Every tensor is found by name in whichever ranks' packs hold it, through
`load_into(..., regions=...)`:

- the model: whole tensors as saved; a parameter named in `sharded`
  ({state key: dimension}) is this rank's share of the global tensor, the
  ranks' local sizes along that dimension laid end to end in rank order;
- the optimizer: every parameter this rank's optimizer holds (for a
  ZeroRedundancyOptimizer, the parameters of its new partition) takes its
  state from the rank that saved it; the state of a sharded parameter
  shaped like its piece is split as the parameter is; the parameter groups'
  settings come from the lowest rank's record;
- `extra`: a tensor one rank saved loads on every rank; one that several
  ranks saved (per-rank state, such as an RNG state) from this rank's own
  pack, and a rank that did not save it (a rank the snapshot's job did not
  have) goes without: the result's "missing_extra" names it.
"""

import collections
import json

import torch

from .state_dicts import (EXTRA, MODEL, OPTIMIZER, OPTIMIZER_RECORD, RANK_RECORD, SCHEDULER_RECORD, OptimizerSet,
                          _byte_view, _decode, _torch_dtype, result)


def local_shapes(model, sharded):
    """{state key: this rank's shape} of the model's tensors named in
    `sharded`, each checked against its dimension."""
    if not sharded:
        return {}
    if model is None:
        raise ValueError("sharded= names parameters of the model: pass the model too")
    live = model.state_dict()
    shapes = {}
    for key, dim in sharded.items():
        if key not in live:
            raise ValueError(f"sharded names '{key}', which is not in the model's state dict")
        shape = list(live[key].shape)
        if isinstance(dim, bool) or not isinstance(dim, int) or not 0 <= dim < len(shape):
            raise ValueError(f"sharded['{key}'] is {dim!r}, not a dimension of its tensor of shape {shape}")
        shapes[key] = shape
    return shapes


def places(shapes, sharded, rank):
    """{state key: (global shape, offsets)} of this rank's pieces, from every
    rank's `local_shapes` in rank order: the pieces lie end to end along
    their dimension. Pieces of no elements are left out."""
    out = {}
    for key, dim in sharded.items():
        mine = shapes[rank][key]
        for other_rank, theirs in enumerate(shapes):
            other = theirs.get(key)
            if other is None or len(other) != len(mine) or \
                    any(a != b for d, (a, b) in enumerate(zip(other, mine)) if d != dim):
                raise ValueError(f"sharded parameter '{key}' is {other} on rank {other_rank} and {mine} on "
                                 f"rank {rank}: its pieces may differ only along dimension {dim}")
        if 0 in mine:
            continue
        global_shape, offsets = list(mine), [0] * len(mine)
        global_shape[dim] = sum(theirs[key][dim] for theirs in shapes)
        offsets[dim] = sum(theirs[key][dim] for theirs in shapes[:rank])
        out[key] = (global_shape, offsets)
    return out


class Plan:
    """Where each tensor this rank loads goes and from which region; every
    check is made before anything is loaded. `load` then `apply`, as the
    one-rank plan.

    `names`: each optimizer parameter's saved name by id; `placed`: this
    rank's `places`; `model_keys`: the model state keys this rank loads
    (None: all); `rank`: the rank whose per-rank tensors this one takes.

    With `world` (the new job's size), optimizer state that several ranks
    saved each for itself (a plain optimizer under data parallelism keeps
    the same state on every rank) reaches a rank that did not save it from
    the lowest rank that did: `lent` lists (name, that rank, shape, dtype)
    for the caller to broadcast after `load`, in the same order on every
    rank; without `world`, such a rank gets the core's error naming the
    ranks that saved it."""

    def __init__(self, manager, snapshot, model, optimizer, *, names, placed=None, model_keys=None, rank=0,
                 strict=True, scheduler=None, world=None):
        self.snapshot, self.model, self.optimizer, self.rank = snapshot, model, optimizer, rank
        self.scheduler, self.placed = scheduler, placed or {}
        self.id = snapshot["id"]
        text = snapshot["metadata"].get(SCHEDULER_RECORD)
        if scheduler is not None and text is None:
            raise ValueError(f"snapshot {self.id} holds no scheduler saved by save_state")
        self.scheduler_state = _decode(json.loads(text)) if text is not None else None
        self.ranks = manager.describe(self.id, rank=0)["ranks"]
        self.records = collections.defaultdict(dict)  # name -> rank -> record
        for r in self.ranks:
            for record in manager.describe(self.id, rank=r)["tensors"]:
                self.records[record["name"]][r] = record
        self.targets, self.regions, self.copy_back = {}, {}, {}
        self.missing, self.unexpected, self.missing_extra = [], [], []
        self.optimizer_values = collections.defaultdict(dict)  # parameter name -> key -> value
        self.lent = self._lent(world) if world is not None else []
        self._plan_model(model, model_keys, strict)
        if optimizer is not None:
            self._plan_optimizer(optimizer, names)
        self._plan_extra()
        for name, source, shape, _ in self.lent:
            if self.rank == source and name not in self.targets:
                self._fresh(name, shape)

    def _lent(self, world):
        lent = []
        for name in sorted(self.records):
            by_rank = self.records[name]
            if not (name.startswith(OPTIMIZER) and self._per_rank(name)) or \
                    all(r in by_rank for r in range(world)):
                continue
            sources = [r for r in sorted(by_rank) if r < world]
            if sources:
                record = by_rank[sources[0]]
                lent.append((name, sources[0], record["shape"], _torch_dtype(record)))
        return lent

    def _record(self, name):
        """The record this rank loads: its own where several ranks saved the
        name without a placement, else any (the pieces agree)."""
        by_rank = self.records[name]
        return by_rank.get(self.rank, next(iter(by_rank.values())))

    def _per_rank(self, name):
        by_rank = self.records[name]
        return len(by_rank) > 1 and next(iter(by_rank.values())).get("global_shape") is None

    def _whole_shape(self, name):
        record = self._record(name)
        return record["global_shape"] if record.get("global_shape") is not None else record["shape"]

    def _fresh(self, name, shape):
        self.targets[name] = torch.empty(shape, dtype=_torch_dtype(self._record(name)))

    def _take(self, name, live):
        if live.device.type == "cpu" and live.is_contiguous():
            self.targets[name] = live
        else:
            self._fresh(name, list(live.shape))
            self.copy_back[name] = live

    def _region_of(self, name, shape, place, what):
        """The region of `name` this rank asks for, checked: `place` (global
        shape, offsets) for a share, else the whole tensor."""
        whole = self._whole_shape(name)
        if place is None:
            if list(shape) != list(whole):
                split = self._record(name).get("global_shape") is not None
                raise ValueError(f"'{name}' is {'a global tensor of shape ' if split else 'of shape '}{whole} "
                                 f"in snapshot {self.id}, but {list(shape)} {what}"
                                 + (": name it in sharded= to load this rank's share" if split else ""))
            return None
        global_shape, offsets = place
        if list(global_shape) != list(whole):
            raise ValueError(f"'{name}' is of shape {whole} in snapshot {self.id}, but the ranks' pieces of it "
                             f"{what} make {list(global_shape)}")
        return offsets

    def _plan_model(self, model, model_keys, strict):
        saved = [n[len(MODEL):] for n in self.records if n.startswith(MODEL)]
        loadable = [k for k in saved if not (self._per_rank(MODEL + k) and self.rank not in self.records[MODEL + k])]
        if model is None:
            for key in loadable if model_keys is None else [k for k in loadable if k in model_keys]:
                self._fresh(MODEL + key, self._whole_shape(MODEL + key))
            return
        live = model.state_dict()
        keys = [k for k in live if model_keys is None or k in model_keys]
        missing = [k for k in keys if MODEL + k not in self.records]
        unexpected = [k for k in saved if k not in live] if model_keys is None else []
        if (missing or unexpected) and strict:
            raise ValueError(f"snapshot {self.id} does not fit the model: missing {missing[:5]}, unexpected "
                             f"{unexpected[:5]} (strict=False loads what fits)")
        self.missing, self.unexpected = missing, unexpected
        for key in keys:
            name = MODEL + key
            if name not in self.records:
                continue
            tensor, record = live[key], self._record(name)
            if tensor.dtype != _torch_dtype(record):
                raise ValueError(f"'{name}' is {record['dtype']} in snapshot {self.id}, but {tensor.dtype} in "
                                 "the model")
            if key in self.placed or tensor.numel():
                offsets = self._region_of(name, tensor.shape, self.placed.get(key), "in the model")
                if offsets is not None:
                    self.regions[name] = offsets
                self._take(name, tensor)

    def _saved_optimizer(self):
        """(the parameter groups' saved settings, {parameter name: ranks whose
        record holds it}, {parameter name: its saved non-tensor state})."""
        records = []
        for r in self.ranks:
            text = self.snapshot["metadata"].get(RANK_RECORD + str(r))
            if text is not None:
                records.append((r, json.loads(text)))
        if not records and OPTIMIZER_RECORD in self.snapshot["metadata"]:
            records.append((0, json.loads(self.snapshot["metadata"][OPTIMIZER_RECORD])))
        if not records:
            raise ValueError(f"snapshot {self.id} holds no optimizer saved by save_state")
        holders, scalars = collections.defaultdict(list), {}
        for r, record in records:
            for group in record["param_groups"]:
                for name in group["params"]:
                    holders[name].append(r)
            for name, values in record["scalars"].items():
                scalars.setdefault(name, values)
        numbered = [r for r, record in records if r != 0 and not record.get("named") and
                    any(n.startswith("#") for group in record["param_groups"] for n in group["params"])]
        if numbered:
            raise ValueError(f"snapshot {self.id} numbers the optimizer's parameters of rank(s) "
                             f"{', '.join(map(str, numbered))} by their place in that rank's share (the helpers "
                             f"saved it before they named them), so it resumes only at world_size "
                             f"{self.snapshot['world_size']}")
        return [group["settings"] for group in records[0][1]["param_groups"]], holders, scalars

    def _plan_optimizer(self, optimizer, names):
        self._names = names
        settings, holders, scalars = self._saved_optimizer()
        groups = optimizer.param_groups
        if len(settings) != len(groups):
            raise ValueError(f"snapshot {self.id} has {len(settings)} parameter group(s) per rank, the "
                             f"optimizer {len(groups)}")
        self.settings = settings
        stored = collections.defaultdict(list)  # parameter name -> its stored state names
        for name in self.records:
            if name.startswith(OPTIMIZER):
                stored[name[len(OPTIMIZER):].rpartition("/")[0]].append(name)
        for group in groups:
            for param in group["params"]:
                name = names[id(param)]
                if name not in holders:
                    raise ValueError(f"snapshot {self.id} holds no optimizer state for parameter '{name}'")
                live_state = optimizer.state.get(param, {})
                for full in stored.get(name, ()):
                    key = full[len(OPTIMIZER) + len(name) + 1:]
                    record = self._record(full)
                    if record.get("global_shape") is not None:
                        shape = list(param.shape)
                        offsets = self._region_of(full, shape, self.placed.get(name), "for this rank's parameter")
                        if offsets is not None:
                            self.regions[full] = offsets
                    else:
                        shape = record["shape"]
                    if self._per_rank(full) and self.rank not in self.records[full] and \
                            any(lent[0] == full for lent in self.lent):
                        shape = next(lent[2] for lent in self.lent if lent[0] == full)
                    value = live_state.get(key)
                    if torch.is_tensor(value) and list(value.shape) == shape and \
                            value.dtype == _torch_dtype(record):
                        self._take(full, value)
                    else:
                        self._fresh(full, shape)
                    self.optimizer_values[name][key] = self.targets[full]
                for key, value in scalars.get(name, {}).items():
                    self.optimizer_values[name][key] = _decode(value)

    def _plan_extra(self):
        for name, by_rank in self.records.items():
            if not name.startswith(EXTRA):
                continue
            if self._per_rank(name) and self.rank not in by_rank:
                self.missing_extra.append(name[len(EXTRA):])
            else:
                self._fresh(name, self._whole_shape(name))

    def load(self, manager):
        buffers, seen = {}, set()
        borrowed = {name for name, source, _, _ in self.lent if self.rank not in self.records[name]}
        for name, tensor in self.targets.items():
            if not tensor.numel() or name in borrowed:
                continue
            view = _byte_view(tensor)
            # Tied weights share memory; one write fills both names.
            key = (view.__array_interface__["data"][0], view.nbytes)
            if key not in seen:
                seen.add(key)
                buffers[name] = tensor if name in self.regions else view
        manager.load_into(self.id, buffers, regions=self.regions)

    def apply(self):
        for name, live in self.copy_back.items():
            with torch.no_grad():
                live.copy_(self.targets[name])
        optimizer_state = None
        if self.optimizer is not None:
            optimizer_state = self._apply_optimizer()
        if self.scheduler is not None:
            self.scheduler.load_state_dict(_decode(json.loads(self.snapshot["metadata"][SCHEDULER_RECORD])))
        return result(self.snapshot, dict(self.targets), optimizer_state, self.scheduler_state, self.missing,
                      self.unexpected, self.missing_extra)

    def _apply_optimizer(self):
        """Sets the optimizer's state and groups; returns its state dict,
        parameters numbered across its groups as torch numbers them."""
        state, live_state, groups, out_groups, position = {}, collections.defaultdict(dict), [], [], 0
        for live, saved in zip(self.optimizer.param_groups, self.settings):
            settings = {k: _decode(v) for k, v in saved.items()}
            group = dict(live)
            group.update(settings)
            groups.append(group)
            out_groups.append(dict(settings, params=[]))
            for param in live["params"]:
                values = self.optimizer_values.get(self._names[id(param)])
                if values:
                    live_state[param] = dict(values)
                    state[position] = dict(values)
                out_groups[-1]["params"].append(position)
                position += 1
        self.optimizer.__setstate__({"state": live_state, "param_groups": groups})
        result = {"state": state, "param_groups": out_groups}
        return self.optimizer.split(result) if isinstance(self.optimizer, OptimizerSet) else result
