"""Resuming through tarnwick_tools.torch as a training script does: the
README's cast rules, a learning-rate scheduler, a model whose layers
changed."""

import pytest
import torch
from torch import nn

import tarnwick_tools
from tarnwick_tools.torch import load_state, save_state


def model_and_adam(seed=0):
    torch.manual_seed(seed)
    model = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4))
    return model, torch.optim.Adam(model.parameters(), lr=1e-3)


def update(model, optimizer):
    x = torch.linspace(-1, 1, 32 * 8).reshape(32, 8)
    optimizer.zero_grad()
    model(x).pow(2).mean().backward()
    optimizer.step()


@pytest.mark.parametrize("step", [1001, 70001])
def test_the_readmes_cast_rules_resume_the_step_and_the_next_update_exactly(store, step):
    model, optimizer = model_and_adam()
    update(model, optimizer)
    for state in optimizer.state.values():
        state["step"].fill_(step)
        # The rules store the moments as bf16: values bf16 holds exactly
        # leave the step as the one thing a cast could change.
        for key in ("exp_avg", "exp_avg_sq"):
            state[key].copy_(state[key].to(torch.bfloat16).float())
    manager = tarnwick_tools.TarnwickManager(store, save_dtype={"optimizer/*": "bf16"})
    snap = save_state(manager, step, model, optimizer)
    manager.flush()

    resumed_model, resumed_optimizer = model_and_adam(seed=1)
    load_state(manager, model=resumed_model, optimizer=resumed_optimizer)
    records = {r["name"]: r for r in manager.describe(snap)["tensors"]}
    assert records["optimizer/0.weight/step"]["stored_dtype"] == "float32"
    assert records["optimizer/0.weight/exp_avg"]["stored_dtype"] == "bfloat16"   # the rule still acts
    for param in resumed_model.parameters():
        assert resumed_optimizer.state[param]["step"].item() == step
    update(model, optimizer)
    update(resumed_model, resumed_optimizer)
    for a, b in zip(model.parameters(), resumed_model.parameters()):
        assert torch.equal(a, b)


def test_a_scheduler_round_trips_exactly(store):
    model, optimizer = model_and_adam()
    warmup = torch.optim.lr_scheduler.LinearLR(optimizer, start_factor=0.1, total_iters=5)
    cosine = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=20)
    scheduler = torch.optim.lr_scheduler.SequentialLR(optimizer, [warmup, cosine], milestones=[5])
    for _ in range(7):
        update(model, optimizer)
        scheduler.step()
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    save_state(manager, 7, model, optimizer, scheduler=scheduler)

    resumed_model, resumed_optimizer = model_and_adam(seed=1)
    resumed_warmup = torch.optim.lr_scheduler.LinearLR(resumed_optimizer, start_factor=0.1, total_iters=5)
    resumed_cosine = torch.optim.lr_scheduler.CosineAnnealingLR(resumed_optimizer, T_max=20)
    resumed = torch.optim.lr_scheduler.SequentialLR(resumed_optimizer, [resumed_warmup, resumed_cosine],
                                                    milestones=[5])
    state = load_state(manager, model=resumed_model, optimizer=resumed_optimizer, scheduler=resumed)
    assert state["scheduler"] == scheduler.state_dict() == resumed.state_dict()
    for _ in range(3):
        scheduler.step()
        resumed.step()
        assert resumed.get_last_lr() == scheduler.get_last_lr()
    plateau = torch.optim.lr_scheduler.ReduceLROnPlateau(optimizer)   # its `best` starts infinite
    save_state(manager, 8, scheduler=plateau)
    assert load_state(manager)["scheduler"] == plateau.state_dict()


def test_a_scheduler_the_snapshot_lacks_is_refused_before_anything_is_written(store):
    model, optimizer = model_and_adam()
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    save_state(manager, 1, model, optimizer)
    other, other_optimizer = model_and_adam(seed=1)
    before = [p.clone() for p in other.parameters()]
    scheduler = torch.optim.lr_scheduler.StepLR(other_optimizer, step_size=3)
    with pytest.raises(ValueError, match="holds no scheduler saved by save_state"):
        load_state(manager, model=other, optimizer=other_optimizer, scheduler=scheduler)
    assert all(torch.equal(a, b) for a, b in zip(before, other.parameters()))


def test_a_model_whose_layers_changed_loads_what_fits_with_strict_false(store):
    torch.manual_seed(0)
    old = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4))
    manager = tarnwick_tools.TarnwickManager(store, async_save=False)
    save_state(manager, 1, old)
    grown = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4), nn.ReLU(), nn.Linear(4, 2))
    new_head = [p.clone() for p in grown[4].parameters()]
    with pytest.raises(ValueError, match=r"does not fit the model: missing \['4.weight', '4.bias'\], "
                                         r"unexpected \[\] \(strict=False loads what fits\)"):
        load_state(manager, model=grown)
    state = load_state(manager, model=grown, strict=False)
    assert (state["missing_keys"], state["unexpected_keys"]) == (["4.weight", "4.bias"], [])
    assert torch.equal(grown[2].weight, old[2].weight)
    assert all(torch.equal(a, b) for a, b in zip(new_head, grown[4].parameters()))

    shrunk = nn.Sequential(nn.Linear(8, 16))
    state = load_state(manager, model=shrunk, strict=False)
    assert (state["missing_keys"], state["unexpected_keys"]) == ([], ["2.weight", "2.bias"])
    assert torch.equal(shrunk[0].weight, old[0].weight)

    # A layer of the same name and another shape is refused all the same.
    widened = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 16))
    with pytest.raises(ValueError, match=r"'model/2.weight' is float32 \[4, 16\] in snapshot .*, but "
                                         r"torch.float32 \[16, 16\] in the model"):
        load_state(manager, model=widened, strict=False)
