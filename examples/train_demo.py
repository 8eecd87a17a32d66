"""A small training run that checkpoints with tarnwick, then resumes.

Phase 1 trains an MLP with AdamW on synthetic data and hands its model and
optimizer to `tarnwick_tools.torch.save_state` every CHECKPOINT_EVERY steps
(background saver on, optimizer moments stored as bfloat16). Phase 2 runs in
a fresh process: `load_state` puts the latest snapshot straight into a new
model and optimizer, every tensor is checked against what phase 1 saved,
training goes on, and the inspector lists the store's snapshots.

    PYTHONPATH=build:python /usr/bin/python3 examples/train_demo.py [store-dir]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import torch
from torch import nn

import tarnwick_tools
from tarnwick_tools.torch import load_state, save_state, state_tensors

STEPS = 300
CHECKPOINT_EVERY = 25
SAVE_DTYPE = {"optimizer/*/exp_avg*": "bf16"}


def build():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(256, 1024), nn.ReLU(), nn.Linear(1024, 1024), nn.ReLU(),
                          nn.Linear(1024, 10))
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
    return model, optimizer


def batch(step):
    g = torch.Generator().manual_seed(step)
    x = torch.randn(64, 256, generator=g)
    return x, (x[:, :10] * 3).argmax(dim=1)


def train(model, optimizer, steps):
    loss = None
    for step in steps:
        x, y = batch(step)
        loss = nn.functional.cross_entropy(model(x), y)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
    return loss.item()


def expected_after_cast(name, value):
    if name.startswith("optimizer/") and name.rsplit("/", 1)[1].startswith("exp_avg"):
        return value.to(torch.bfloat16).to(value.dtype)
    return value


def run_training(root, reference):
    model, optimizer = build()
    manager = tarnwick_tools.TarnwickManager(root, save_dtype=SAVE_DTYPE, full_every_steps=100)
    stalls = []
    for start in range(0, STEPS, CHECKPOINT_EVERY):
        loss = train(model, optimizer, range(start, start + CHECKPOINT_EVERY))
        step = start + CHECKPOINT_EVERY
        began = time.perf_counter()
        save_state(manager, step, model, optimizer, metadata={"loss": f"{loss:.4f}"})
        stalls.append(time.perf_counter() - began)
        print(f"step {step:4d}  loss {loss:.4f}  save_state returned after {stalls[-1] * 1e3:.1f} ms")
    manager.flush()
    torch.save({k: v.clone() for k, v in state_tensors(model, optimizer).items()}, reference)
    print(f"median time the training loop waited for a checkpoint: "
          f"{sorted(stalls)[len(stalls) // 2] * 1e3:.1f} ms")


def run_resume(root, reference):
    model, optimizer = build()
    manager = tarnwick_tools.TarnwickManager(root, save_dtype=SAVE_DTYPE, full_every_steps=100)
    state = load_state(manager, model=model, optimizer=optimizer)
    saved = torch.load(reference)
    restored = state_tensors(model, optimizer)
    for name, value in saved.items():
        if not torch.equal(restored[name], expected_after_cast(name, value)):
            raise SystemExit(f"resume check failed: {name} differs from what was saved")
    print(f"resumed from {state['snap_id']} at step {state['step']}: "
          f"all {len(saved)} tensors match what was saved")
    step = state["step"]
    loss = train(model, optimizer, range(step, step + CHECKPOINT_EVERY))
    save_state(manager, step + CHECKPOINT_EVERY, model, optimizer, metadata={"loss": f"{loss:.4f}"})
    manager.flush()
    print(f"trained on to step {step + CHECKPOINT_EVERY}, loss {loss:.4f}\n")
    subprocess.run([sys.executable, "-m", "tarnwick_tools", "list", root], check=True)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--resume":
        run_resume(sys.argv[2], sys.argv[3])
        return
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.gettempdir(), "tarnwick-demo")
    shutil.rmtree(root, ignore_errors=True)
    with tempfile.TemporaryDirectory() as scratch:
        reference = os.path.join(scratch, "reference.pt")
        print(f"== training, checkpointing into {root}")
        run_training(root, reference)
        print("\n== resuming in a new process")
        subprocess.run([sys.executable, __file__, "--resume", root, reference], check=True)


if __name__ == "__main__":
    main()
