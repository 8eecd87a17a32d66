"""m. A store within a byte budget: 100 saves of a 32 MiB model (32 tensors
of 256K float32) whose changes vary over time (calm spells where a few
tensors move, busy ones where all of them do, a jump where the whole model is
replaced), with max_store_bytes = 3x one full snapshot. After every save the
store's packs must fit the budget and the newest snapshot must load back
bit-exact."""

import json
import os

import torch
import tarnwick

from common import nudge

SAVES = 100
TENSORS = 32
ELEMENTS = 256 * 1024


def share_changing(step):
    """The share of tensors that change at this save."""
    phase = (step // 10) % 4
    return (0.05, 0.5, 1.0, 0.2)[phase]


def pack_bytes(root):
    """What the packs of the snapshots the manifest lists take."""
    with open(os.path.join(root, "manifest.json"), "rb") as f:
        manifest = json.loads(f.read().rstrip(b"\0"))
    return sum(os.path.getsize(os.path.join(root, entry["pack_file"]))
               for snapshot in manifest["snapshots"] for entry in snapshot["ranks"].values())


def run(scratch):
    generator = torch.Generator().manual_seed(5)
    state = {f"layers.{i}.weight": torch.randn(ELEMENTS, generator=generator) for i in range(TENSORS)}
    tensors = list(state.values())

    probe = os.path.join(scratch, "budget-probe")
    tarnwick.TarnwickManager(probe, async_save=False).save_tensors(0, state)
    full = pack_bytes(probe)
    budget = 3 * full

    root = os.path.join(scratch, "budget")
    manager = tarnwick.TarnwickManager(root, async_save=True, max_store_bytes=budget)
    after_save = []
    snapshots = []
    mismatches = 0
    for step in range(SAVES):
        if step == 55:
            for t in tensors:  # a jump: the whole model replaced
                t.copy_(torch.randn(t.shape, generator=generator))
        elif step:
            count = max(1, round(share_changing(step) * TENSORS))
            nudge(tensors[:count], generator)
        manager.save_tensors(step, state)
        manager.flush()
        after_save.append(pack_bytes(root))
        snapshots.append(len(manager.list_snapshots()))
        _, loaded = manager.load_latest()
        if any(loaded[name] != t.numpy().tobytes() for name, t in state.items()):
            mismatches += 1
    del manager
    return {
        "full_snapshot_bytes": full,
        "budget_bytes": budget,
        "max_store_bytes_seen": max(after_save),
        "saves_over_budget": sum(1 for b in after_save if b > budget),
        "newest_not_bit_exact": mismatches,
        "store_bytes_after_each_save": after_save,
        "snapshots_after_each_save": snapshots,
    }
