"""l. What training feels: the wall time of a CPU training loop that
checkpoints every few steps, without checkpoints, with torch.save, with
the manager synchronous and asynchronous, and through the helpers'
save_state, whose copy overlaps the next steps until the optimizer's step. One run per process. Each run
also reports the time of every training step, the bytes its store held at
the end and the zstd level of each snapshot, and the times of a few steps
outside the timed loop, half before it and half after its final flush:
the run's own undisturbed step."""

import os
import shutil
import sys
import time

import torch
import tarnwick

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))
from tarnwick_tools.torch import save_state  # noqa: E402

ROWS = 250_000  # EmbeddingBag rows: 64 MiB of weights, 192 MiB of state with AdamW
WIDTH = 64
BATCH = 4096
BAG = 16
BASELINE_STEPS = 8


def build(seed=0):
    torch.manual_seed(seed)
    model = torch.nn.Sequential(torch.nn.EmbeddingBag(ROWS, WIDTH, mode="mean"),
                                torch.nn.Linear(WIDTH, 10))
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    return model, optimizer


def batch(step):
    g = torch.Generator().manual_seed(1000 + step)
    indices = torch.randint(0, ROWS, (BATCH, BAG), generator=g)
    labels = torch.randint(0, 10, (BATCH,), generator=g)
    return indices, labels


def flat_state(model, optimizer):
    state = {f"model/{k}": v for k, v in model.state_dict().items()}
    for index, per_param in optimizer.state_dict()["state"].items():
        for key, value in per_param.items():
            if torch.is_tensor(value):
                state[f"optimizer/{index}/{key}"] = value.reshape(-1) if value.dim() == 0 else value
    return state


def store_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(root) for f in files)


def train_step(model, optimizer, loss_fn, step):
    """One training step; returns its time."""
    indices, labels = batch(step)
    began = time.perf_counter()
    optimizer.zero_grad(set_to_none=True)
    loss = loss_fn(model(indices), labels)
    loss.backward()
    optimizer.step()
    return time.perf_counter() - began


def run(mode, scratch, every=5, checkpoints=6, compression_level=3, adaptive_compression=True):
    model, optimizer = build()
    root = os.path.join(scratch, f"training-{mode}")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    manager = None
    if mode in ("sync", "async", "helpers", "helpers_blocking"):
        manager = tarnwick.TarnwickManager(os.path.join(root, "store"), async_save=(mode != "sync"),
                                           compression_level=compression_level,
                                           adaptive_compression=adaptive_compression)
    loss_fn = torch.nn.CrossEntropyLoss()
    stalls, queue_waits, step_times = [], [], []
    # Also warms the process up: its first step takes half as long again.
    baseline = [train_step(model, optimizer, loss_fn, -1 - i) for i in range(BASELINE_STEPS // 2)]
    start = time.perf_counter()
    for step in range(1, every * checkpoints + 1):
        step_times.append(train_step(model, optimizer, loss_fn, step))
        if step % every or mode == "none":
            continue
        began = time.perf_counter()
        if mode == "torch_save":
            torch.save({"model": model.state_dict(), "optimizer": optimizer.state_dict()},
                       os.path.join(root, f"step-{step}.pt"))
        elif mode in ("helpers", "helpers_blocking"):
            # The copy overlaps the next steps' forward and backward passes;
            # the next optimizer step waits for it (inside train_step).
            save_state(manager, step, model, optimizer, wait_for_copy=(mode == "helpers_blocking"))
            queue_waits.append(manager.last_queue_wait())
        else:
            manager.save_tensors(step, flat_state(model, optimizer))
            queue_waits.append(manager.last_queue_wait())
        stalls.append(time.perf_counter() - began)
    before_flush = time.perf_counter() - start
    if manager is not None:
        manager.flush()
    seconds = time.perf_counter() - start
    # The saver is idle now. With the steps before the loop, these are what
    # a step takes in this process on the machine as it is during this
    # run, whatever it was during the others.
    last = every * checkpoints
    baseline += [train_step(model, optimizer, loss_fn, last + 1 + i) for i in range(BASELINE_STEPS // 2)]
    levels = [s["compression_level"] for s in manager.list_snapshots()] if manager is not None else []
    del manager
    held = store_bytes(root)
    shutil.rmtree(root, ignore_errors=True)
    return {"mode": mode, "seconds": seconds, "before_final_flush_s": before_flush, "stalls_s": stalls,
            "queue_waits_s": queue_waits, "steps_s": sum(step_times), "step_times_s": step_times,
            "baseline_step_times_s": baseline,
            "torch_threads": torch.get_num_threads(),
            "store_bytes": held, "levels": levels, "steps": every * checkpoints}
