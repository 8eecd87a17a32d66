"""A real multi-process training run (examples/train_ddp.py: DDP on gloo over
127.0.0.1, two ranks, a sharded optimizer, checkpointed through the
tarnwick_tools.torch helpers), killed and resumed bit-exact."""

import importlib.util
import os
import random

import tarnwick
from store_reader import read_manifest

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "train_ddp.py")
spec = importlib.util.spec_from_file_location("train_ddp", EXAMPLE)
train_ddp = importlib.util.module_from_spec(spec)
spec.loader.exec_module(train_ddp)

STEPS = 60


def test_ranks_resume_bit_exact_after_kills(tmp_path):
    seed = random.randrange(1 << 32)
    rng = random.Random(seed)
    reference = train_ddp.final_states(train_ddp.finish(train_ddp.launch(str(tmp_path / "reference"), STEPS)))
    assert len(reference) == 2

    # Rank 1 dies right after its save_state of step 30 returned, its share
    # still being written in the background; rank 0 then fails at the next
    # collective. Snapshot 30 is finalized only if rank 1's pack landed
    # first; everything finalized before it stays.
    store = str(tmp_path / "store")
    died = train_ddp.launch(store, STEPS, "--die-at", "30")
    died.communicate()
    assert died.returncode != 0
    rank0 = tarnwick.TarnwickManager(store, world_size=2, rank=0)
    listed = [row["step"] for row in rank0.list_snapshots()]
    assert listed in ([10, 20], [10, 20, 30])
    rank0.close()

    out = train_ddp.finish(train_ddp.launch(store, STEPS))
    assert f"rank 1: resumed at step {listed[-1]}" in out
    unfinished = [s["step"] for s in read_manifest(store)["snapshots"] if not s["finalized"]]
    assert unfinished == [], "rank 0 removes a snapshot abandoned before one it finalized"
    assert train_ddp.final_states(out) == reference, f"seed {seed}"
    assert out.count(": 1 pool worker(s)") == 2, "LOCAL_WORLD_SIZE splits the CPUs between the ranks"
    assert all(" stall " in line for line in out.splitlines() if ": step " in line)

    # The whole run killed at a random moment after a checkpoint.
    again = str(tmp_path / "again")
    train_ddp.kill_after_checkpoint(train_ddp.launch(again, STEPS), rng.choice([10, 20, 30, 40]), rng)
    out = train_ddp.finish(train_ddp.launch(again, STEPS))
    assert train_ddp.final_states(out) == reference, f"seed {seed}"
