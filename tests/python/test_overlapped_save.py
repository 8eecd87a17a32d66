"""save_tensors(wait_for_copy=False): the copy runs while the caller goes on,
and a tensor changed before the copy is done fails the save instead of being
stored torn. Then the helpers, whose optimizer step waits for the copy."""

import pytest
import torch
from torch import nn

import tarnwick
import tarnwick_tools
from tarnwick_tools.torch import load_state, save_state

# Large enough that the copy is still running when the caller's next line
# runs (the check after it needs the GIL, which the caller holds until then).
TENSORS, ELEMENTS = 16, 1 << 20


def big_state():
    generator = torch.Generator().manual_seed(0)
    return {f"t{i}": torch.randn(ELEMENTS, generator=generator) for i in range(TENSORS)}


def loaded_tensor(manager, snap, name, like):
    data = manager.load(snap)[name]
    return torch.frombuffer(data, dtype=like.dtype).reshape(like.shape)


def change_in_place(tensor):
    tensor.add_(1)


def change_through_a_view(tensor):
    tensor[:8].fill_(3)


def change_through_the_parameter(tensor, parameter):
    with torch.no_grad():
        parameter.mul_(2)


@pytest.mark.parametrize("change", ["in place", "through a view", "through the parameter it was detached from"])
def test_a_tensor_changed_during_the_copy_fails_that_save_only(store, change):
    manager = tarnwick.TarnwickManager(store)
    manager.save_tensors(0, {"first": torch.ones(4)})
    manager.flush()
    state = big_state()
    # Copied last and large, so that its copy outlasts a caller that the
    # machine holds back between the call and the change.
    parameter = nn.Parameter(torch.randn(64 * ELEMENTS))
    state["w"] = parameter.detach()
    manager.save_tensors(1, state, wait_for_copy=False)
    if change == "in place":
        change_in_place(state["w"])
    elif change == "through a view":
        change_through_a_view(state["w"])
    else:
        change_through_the_parameter(state["w"], parameter)
    manager.wait_copied()
    with pytest.raises(RuntimeError) as raised:
        manager.flush()
    assert str(raised.value).startswith(
        "Storage backend error: Background save failed: Integrity check failed: expected tensor 'w' unchanged "
        "during its overlapped copy (version ")
    assert str(raised.value).endswith(": it was changed in place before wait_copied() returned; the save is dropped")
    assert [s["step"] for s in manager.list_snapshots()] == [0]
    snap = manager.save_tensors(2, state, wait_for_copy=False)
    manager.wait_copied()
    manager.flush()
    assert [s["step"] for s in manager.list_snapshots()] == [0, 2]
    assert torch.equal(loaded_tensor(manager, snap, "w", state["w"]), state["w"])


def test_a_change_running_as_the_copy_ends_is_never_stored_half_made(store):
    """An in-place operation releases the GIL while it writes and raises the
    version only once done: a copy ending in the middle of it must not be
    checked, and recorded, before the operation is over."""
    manager = tarnwick.TarnwickManager(store)
    w = torch.rand(64 * ELEMENTS) + 1
    for step in range(1, 4):
        before = w.clone()
        manager.save_tensors(step, {"w": w}, wait_for_copy=False)
        w.pow_(1.0001)  # slow enough to be still writing when the copy ends
        manager.wait_copied()
        try:
            manager.flush()
        except RuntimeError as failed:
            assert "tensor 'w' unchanged during its overlapped copy" in str(failed)
            continue
        stored = loaded_tensor(manager, manager.list_snapshots()[-1]["id"], "w", w)
        assert torch.equal(stored, before), f"step {step}: a tensor half raised to the power was stored"


def test_what_the_caller_changes_after_wait_copied_or_lets_go_is_saved_as_it_was(store):
    manager = tarnwick.TarnwickManager(store)
    state = big_state()
    expected = {name: tensor.clone() for name, tensor in state.items()}
    with torch.inference_mode():
        counted = torch.arange(1000, dtype=torch.int64)  # keeps no version counter: copied at the call
    expected["counted"] = counted.clone()
    raw = bytes(range(256)) * 16
    snap = manager.save_tensors(5, {**state, "counted": counted, "raw": ((4096,), "uint8", raw)},
                                wait_for_copy=False)
    with torch.inference_mode():
        counted.fill_(-1)
    del raw  # held by the save until its copy is done
    manager.wait_copied()
    for tensor in state.values():
        tensor.zero_()
    manager.flush()
    for name, tensor in expected.items():
        assert torch.equal(loaded_tensor(manager, snap, name, tensor), tensor), name
    assert manager.load(snap)["raw"] == bytearray(range(256)) * 16


def test_without_a_background_saver_the_call_saves_before_it_returns(store):
    manager = tarnwick.TarnwickManager(store, async_save=False)
    state = big_state()
    snap = manager.save_tensors(0, state, wait_for_copy=False)
    state["t0"].zero_()
    manager.wait_copied()
    assert [s["id"] for s in manager.list_snapshots()] == [snap]


# A model whose forward pass changes its buffers (batch norm), trained with
# AdamW and a scheduler: big enough that a step started before the copy is
# done would change what is still being copied.
def model_and_optimizer(seed):
    torch.manual_seed(seed)
    model = nn.Sequential(nn.Linear(512, 1024), nn.BatchNorm1d(1024), nn.ReLU(), nn.Linear(1024, 1024),
                          nn.ReLU(), nn.Linear(1024, 8))
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    return model, optimizer


def train_step(model, optimizer, scheduler, step):
    generator = torch.Generator().manual_seed(step)
    x = torch.randn(64, 512, generator=generator)
    y = torch.randint(0, 8, (64,), generator=generator)
    optimizer.zero_grad()
    nn.functional.cross_entropy(model(x), y).backward()
    optimizer.step()
    scheduler.step()


def snapshot_of(model, optimizer):
    state = {k: v.clone() for k, v in model.state_dict().items()}
    for index, per_param in optimizer.state_dict()["state"].items():
        state.update({f"{index}/{k}": v.clone() for k, v in per_param.items()})
    return state


def test_a_training_loop_resumes_bit_exact_from_an_overlapped_save(store):
    manager = tarnwick_tools.TarnwickManager(store)
    model, optimizer = model_and_optimizer(seed=0)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=3, gamma=0.5)
    saved = {}
    for step in range(1, 13):
        train_step(model, optimizer, scheduler, step)
        if step % 4 == 0:
            saved[step] = snapshot_of(model, optimizer)
            snap = save_state(manager, step, model, optimizer, scheduler=scheduler)
            saved[step]["snap"] = snap
            # Training goes on at once: the forward pass changes the batch
            # norm's buffers, the step waits for the copy.
    manager.flush()
    assert [s["step"] for s in manager.list_snapshots()] == [4, 8, 12]

    resumed, resumed_optimizer = model_and_optimizer(seed=1)
    resumed_scheduler = torch.optim.lr_scheduler.StepLR(resumed_optimizer, step_size=3, gamma=0.5)
    load_state(manager, saved[8]["snap"], resumed, resumed_optimizer, scheduler=resumed_scheduler)
    for name, value in snapshot_of(resumed, resumed_optimizer).items():
        assert torch.equal(value, saved[8][name]), name
    for step in range(9, 13):
        train_step(resumed, resumed_optimizer, resumed_scheduler, step)
    for (name, a), b in zip(model.state_dict().items(), resumed.state_dict().values()):
        assert torch.equal(a, b), name


def test_a_scheduler_made_after_a_save_still_counts_the_steps(store):
    manager = tarnwick_tools.TarnwickManager(store)
    model, optimizer = model_and_optimizer(seed=0)
    save_state(manager, 0, model, optimizer)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=1, gamma=0.5)
    train_step(model, optimizer, scheduler, 1)
    assert optimizer._step_count == 1
    assert scheduler.get_last_lr() == [5e-4] * len(scheduler.get_last_lr())
    manager.flush()


CHILD = """
import sys, torch, tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1])
generator = torch.Generator().manual_seed(0)
state = {{f"t{{i}}": torch.randn({elements}, generator=generator) for i in range({tensors})}}
manager.save_tensors(1, state, wait_for_copy=False)
{end}
"""


@pytest.mark.parametrize("end", ["", "del manager, state", "manager.close()"],
                         ids=["exit with the manager alive", "manager dropped", "close"])
def test_a_copy_still_running_as_the_script_ends_is_finished_and_recorded(store, end):
    import subprocess
    import sys
    script = CHILD.format(elements=ELEMENTS, tensors=TENSORS, end=end)
    done = subprocess.run([sys.executable, "-c", script, store], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    manager = tarnwick.TarnwickManager(store, read_only=True)
    [snapshot] = manager.list_snapshots()
    expected = big_state()
    loaded = manager.load(snapshot["id"])
    for name, tensor in expected.items():
        assert torch.equal(torch.frombuffer(loaded[name], dtype=torch.float32), tensor), name
