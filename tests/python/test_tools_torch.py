"""tarnwick_tools.torch: save_state and load_state with real models and
optimizers."""

import pytest
import torch
from torch import nn

import tarnwick
import tarnwick_tools
from tarnwick_tools.torch import load_state, save_state, state_tensors


def net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(8, 16), nn.BatchNorm1d(16), nn.ReLU(), nn.Linear(16, 4))


def train(model, optimizer, steps, seed=1):
    g = torch.Generator().manual_seed(seed)
    for _ in range(steps):
        x = torch.randn(32, 8, generator=g)
        loss = model(x).pow(2).mean()
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()


def adamw(model):
    # Two groups with their own settings, one changed after construction as
    # a scheduler would.
    optimizer = torch.optim.AdamW([{"params": model[0].parameters(), "lr": 1e-2},
                                   {"params": model[3].parameters()}], lr=1e-3, betas=(0.8, 0.9))
    return optimizer


class LoadIntoManager(tarnwick_tools.TarnwickManager):
    """A manager with load_into, as the extension will have it: every name
    it is given is written into the buffer given for it."""

    def load_into(self, snap_id, buffers):
        self.calls = getattr(self, "calls", []) + [(snap_id, buffers)]
        loaded = self.load(snap_id)
        for name, buffer in buffers.items():
            memoryview(buffer).cast("B")[:] = loaded[name]


def equal_states(a, b):
    assert a.keys() == b.keys()
    return all(torch.equal(a[k], b[k]) for k in a)


def sgd(model):
    # Without momentum its state holds None for every parameter.
    return torch.optim.SGD([{"params": model[0].parameters(), "lr": 1e-2},
                            {"params": model[3].parameters()}], lr=1e-3)


def trained_with(make_optimizer):
    model = net()
    optimizer = make_optimizer(model)
    train(model, optimizer, 3)
    optimizer.param_groups[1]["lr"] = 5e-4
    return model, optimizer


@pytest.fixture
def trained():
    return trained_with(adamw)


@pytest.mark.parametrize("make_optimizer", [adamw, sgd])
def test_what_load_state_returns_feeds_load_state_dict(store, make_optimizer):
    model, optimizer = trained_with(make_optimizer)
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    snap = save_state(manager, 3, model, optimizer, extra={"rng": torch.get_rng_state()},
                      metadata={"loss": "0.5"})

    state = load_state(manager)
    assert (state["snap_id"], state["step"], state["metadata"]) == (snap, 3, {"loss": "0.5"})
    assert torch.equal(state["extra"]["rng"], torch.get_rng_state())
    other = net()
    other.load_state_dict(state["model"])
    other_optimizer = make_optimizer(other)
    other_optimizer.load_state_dict(state["optimizer"])
    assert equal_states(other.state_dict(), model.state_dict())
    assert [g["lr"] for g in other_optimizer.param_groups] == [1e-2, 5e-4]
    assert other_optimizer.param_groups[0].get("betas", (0.8, 0.9)) == (0.8, 0.9)
    assert str(other_optimizer.state_dict()) == str(optimizer.state_dict())

    # Both go on exactly as the original does.
    train(model, optimizer, 2, seed=9)
    train(other, other_optimizer, 2, seed=9)
    assert equal_states(other.state_dict(), model.state_dict())
    assert equal_states(state_tensors(other, other_optimizer), state_tensors(model, optimizer))


@pytest.mark.parametrize("manager_class", [tarnwick_tools.TarnwickManager, LoadIntoManager])
def test_model_and_optimizer_are_loaded_in_place(store, trained, manager_class):
    model, optimizer = trained
    manager = manager_class(store, async_save=False)
    save_state(manager, 3, model, optimizer)

    again = net()
    again_optimizer = adamw(again)
    train(again, again_optimizer, 1, seed=5)  # Adam's state exists: it is filled in place
    before = {k: v.data_ptr() for k, v in state_tensors(again, again_optimizer).items()}
    state = load_state(manager, model=again, optimizer=again_optimizer)

    assert equal_states(state_tensors(again, again_optimizer), state_tensors(model, optimizer))
    assert {k: v.data_ptr() for k, v in state_tensors(again, again_optimizer).items()} == before
    assert state["model"]["0.weight"].data_ptr() == again[0].weight.data_ptr()
    assert [g["lr"] for g in again_optimizer.param_groups] == [1e-2, 5e-4]
    if manager_class is LoadIntoManager:
        ((snap_id, buffers),) = manager.calls
        assert snap_id == state["snap_id"] and set(buffers) == set(state["tensors"])

    fresh = net()
    fresh_optimizer = adamw(fresh)  # no state yet: it is created
    load_state(manager, model=fresh, optimizer=fresh_optimizer)
    assert equal_states(state_tensors(fresh, fresh_optimizer), state_tensors(model, optimizer))


def test_shapes_and_dtypes_come_from_the_records(store):
    extra = {"bf16": torch.randn(3, 4).bfloat16(), "ids": torch.arange(6).reshape(1, 2, 3),
             "mask": torch.tensor([[True], [False]]), "scalar": torch.tensor(7, dtype=torch.int16),
             "empty": torch.empty(0, 3), "cast": torch.randn(5, 2), "f64": torch.randn(2).double()}
    manager = tarnwick_tools.TarnwickManager(store, async_save=False, save_dtype={"extra/cast": "fp8"})
    save_state(manager, 1, extra=extra)
    loaded = load_state(manager)["extra"]
    for name, tensor in extra.items():
        assert (loaded[name].dtype, loaded[name].shape) == (tensor.dtype, tensor.shape), name
        if name != "cast":
            assert torch.equal(loaded[name], tensor), name
    assert torch.allclose(loaded["cast"], extra["cast"], rtol=0.07)


def test_tensors_off_the_cpu_path_are_saved_as_contiguous_copies(store):
    model = nn.Linear(3, 4)
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    transposed = torch.randn(4, 3).t()
    save_state(manager, 1, model, extra={"t": transposed})
    state = load_state(manager)
    assert torch.equal(state["extra"]["t"], transposed)
    assert state["optimizer"] is None


def test_tied_weights_load_in_place(store):
    def tied():
        torch.manual_seed(0)
        model = nn.Sequential(nn.Embedding(10, 4), nn.Linear(4, 10, bias=False))
        model[1].weight = model[0].weight
        return model

    model = tied()
    with torch.no_grad():
        model[0].weight.add_(1)
    manager = LoadIntoManager(store, async_save=False)
    save_state(manager, 1, model)
    again = tied()
    load_state(manager, model=again)
    assert torch.equal(again[0].weight, model[0].weight) and again[1].weight is again[0].weight
    ((_, buffers),) = manager.calls
    assert len(buffers) == 1, "shared memory is written once"


MISMATCHES = {
    "shape": (lambda: nn.Sequential(nn.Linear(8, 17), nn.BatchNorm1d(17), nn.ReLU(), nn.Linear(17, 4)),
              "'model/0.weight' is float32 [16, 8] in snapshot"),
    "dtype": (lambda: net().double(), "'model/0.weight' is float32 [16, 8] in snapshot"),
    "missing": (lambda: nn.Sequential(*net(), nn.Linear(4, 4)),
                "missing ['4.weight', '4.bias'], unexpected []"),
    "unexpected": (lambda: nn.Sequential(*list(net())[:2]),
                   "missing [], unexpected ['3.weight', '3.bias']"),
}


@pytest.mark.parametrize("mismatch", MISMATCHES)
def test_a_model_that_does_not_fit_is_refused_before_anything_is_written(store, trained, mismatch):
    make, words = MISMATCHES[mismatch]
    model, optimizer = trained
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    save_state(manager, 1, model, optimizer)
    other = make()
    before = {k: v.clone() for k, v in other.state_dict().items()}
    with pytest.raises(ValueError, match=words.replace("[", r"\[")):
        load_state(manager, model=other)
    assert equal_states(other.state_dict(), before)


def test_an_optimizer_with_other_groups_is_refused(store, trained):
    model, optimizer = trained
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    save_state(manager, 1, model, optimizer)
    one_group = torch.optim.AdamW(net().parameters())
    with pytest.raises(ValueError, match=r"groups of sizes \[2, 2\], the optimizer \[6\]"):
        load_state(manager, optimizer=one_group)
    save_state(manager, 2, model)
    with pytest.raises(ValueError, match="holds no optimizer saved by save_state"):
        load_state(manager, optimizer=optimizer)


def test_snapshots_are_chosen_by_id_or_latest(store):
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    with pytest.raises(RuntimeError, match="Checkpoint not found: No finalized snapshots"):
        load_state(manager)
    first = save_state(manager, 1, extra={"x": torch.zeros(2)})
    save_state(manager, 2, extra={"x": torch.ones(2)})
    assert load_state(manager)["step"] == 2
    assert load_state(manager, first.upper())["step"] == 1
    with pytest.raises(RuntimeError, match="Checkpoint not found: Snapshot 00000000-"):
        load_state(manager, "00000000-0000-4000-8000-000000000000")
    with pytest.raises(ValueError):
        load_state(manager, "not-an-id")


def test_latest_is_chosen_again_when_it_goes_before_it_is_read(store):
    class Folding(tarnwick_tools.TarnwickManager):
        def fold_once(self, snap_id):
            if not hasattr(self, "folded"):  # as a merge folding it away would
                self.folded = snap_id
                self.save_tensors(3, {"extra/x": torch.full((2,), 3.0)})
                raise RuntimeError(f"Checkpoint not found: Snapshot {snap_id}")

        def load(self, snap_id):
            self.fold_once(snap_id)
            return super().load(snap_id)

        def load_into(self, snap_id, buffers):
            self.fold_once(snap_id)
            return super().load_into(snap_id, buffers)

    manager = Folding(store, async_save=False)
    save_state(manager, 2, extra={"x": torch.ones(2)})
    assert torch.equal(load_state(manager)["extra"]["x"], torch.full((2,), 3.0))


def test_async_saves_are_waited_for(store, trained):
    model, optimizer = trained
    manager = tarnwick_tools.TarnwickManager(store)
    save_state(manager, 1, model, optimizer)
    assert load_state(manager)["step"] == 1


def test_what_the_helpers_cannot_keep_is_refused(store):
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    with pytest.raises(ValueError, match="is kept for the helpers' own records"):
        save_state(manager, 1, optimizer=torch.optim.SGD(net().parameters(), lr=0.1),
                   metadata={"tarnwick_tools.optimizer": "x"})
    with pytest.raises(TypeError, match="extra 'n' is a int, not a tensor"):
        save_state(manager, 1, extra={"n": 3})
    weird = torch.optim.SGD(net().parameters(), lr=0.1)
    weird.param_groups[0]["schedule"] = object()
    with pytest.raises(TypeError, match="parameter group setting 'schedule' is a object"):
        save_state(manager, 1, optimizer=weird)


def test_a_path_object_names_the_store_and_is_kept_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    manager = tarnwick_tools.TarnwickManager(tmp_path / "s", async_save=False)
    assert manager.storage_root == str(tmp_path / "s") and manager.rank == 0
    save_state(manager, 1, extra={"x": torch.ones(1)})
    monkeypatch.chdir("/")
    assert load_state(manager)["step"] == 1


def test_a_plain_manager_round_trips_model_and_adamw_with_casts_aliases_and_a_delta(store):
    class Tied(nn.Module):
        def __init__(self):
            super().__init__()
            torch.manual_seed(0)
            self.embed = nn.Embedding(64, 32)
            self.hidden = nn.Linear(32, 32)
            self.out = nn.Linear(32, 64, bias=False)
            self.out.weight = self.embed.weight

        def forward(self, x):
            return self.out(torch.relu(self.hidden(self.embed(x))))

    def step(model, optimizer, seed):
        x = torch.randint(0, 64, (16,), generator=torch.Generator().manual_seed(seed))
        optimizer.zero_grad()
        model(x).pow(2).mean().backward()
        optimizer.step()

    model = Tied()
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-2)
    step(model, optimizer, 0)
    manager = tarnwick.TarnwickManager(store, async_save=False, save_dtype={
        "model/hidden.*": "bf16", "optimizer/*/exp_avg_sq": "fp8"})
    save_state(manager, 1, model, optimizer)
    step(model, optimizer, 1)
    snap = save_state(manager, 2, model, optimizer)
    described = manager.describe(snap)
    storages = {r["name"]: r["storage"] for r in described["tensors"]}
    assert described["base_snapshot_id"] is not None, "the second save is a delta"
    assert "Alias" in storages.values(), "the tied weight is kept once"

    again = Tied()
    again_optimizer = torch.optim.AdamW(again.parameters(), lr=1e-2)
    state = load_state(manager, snap, model=again, optimizer=again_optimizer)
    assert state["step"] == 2 and again.out.weight is again.embed.weight
    saved, loaded = state_tensors(model, optimizer), state_tensors(again, again_optimizer)
    assert saved.keys() == loaded.keys()
    for name, tensor in saved.items():
        got = loaded[name]
        assert (got.dtype, got.shape) == (tensor.dtype, tensor.shape), name
        if name.startswith("model/hidden."):
            assert torch.equal(got, tensor.bfloat16().float()), name
        elif name.endswith("/exp_avg_sq"):
            # fp8 keeps about two significant digits of the largest values
            assert (got - tensor).abs().max() <= 0.07 * tensor.abs().max(), name
        else:
            assert torch.equal(got, tensor), name
    step(again, again_optimizer, 2)  # the loaded optimizer state takes a step
