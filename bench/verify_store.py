"""`python3 -m tarnwick_tools verify` of a store of many small tensors,
against loading the same snapshots.

    PYTHONPATH=build /usr/bin/python3 bench/verify_store.py [--snapshots 30] [--tensors 5000]

Builds a store of --snapshots snapshots of --tensors float32 tensors of 1 KiB
(a few tensors change between saves, so most snapshots are deltas with
skipped records), then times, three times each, in fresh processes: loading
every snapshot through a read-only manager, and the CLI's verify of the whole
store. Prints the medians and their ratio (the target: verify at most 2x the
load)."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import torch

import tarnwick

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "python")

LOAD_ALL = """
import sys, time, tarnwick
manager = tarnwick.TarnwickManager(sys.argv[1], read_only=True)
ids = [s["id"] for s in manager.list_snapshots()]
start = time.perf_counter()
for snap_id in ids:
    manager.load(snap_id)
print(time.perf_counter() - start)
"""

VERIFY = """
import contextlib, io, sys, time
from tarnwick_tools import cli
out = io.StringIO()
start = time.perf_counter()
with contextlib.redirect_stdout(out):
    status = cli.main(["verify", sys.argv[1]])
elapsed = time.perf_counter() - start
assert status == 0, out.getvalue()
print(elapsed)
"""


def build_store(root, snapshots, tensors):
    generator = torch.Generator().manual_seed(1)
    weights = torch.randn(tensors, 256, generator=generator)
    state = {f"blocks.{i}.param": weights[i] for i in range(tensors)}
    manager = tarnwick.TarnwickManager(root, async_save=False, max_full_snapshots=snapshots,
                                       full_every_steps=10)
    for step in range(snapshots):
        weights[step % tensors::97, 0] += 1.0
        manager.save_tensors(step, state)
    kept = len(manager.list_snapshots())
    del manager
    return kept


def timed(code, root):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (os.path.abspath(SOURCES), os.environ.get("PYTHONPATH")) if p))
    out = subprocess.run([sys.executable, "-c", code, root], env=env, check=True,
                         capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--snapshots", type=int, default=30)
    parser.add_argument("--tensors", type=int, default=5000)
    parser.add_argument("--scratch", default=None)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(dir=args.scratch)
    try:
        root = os.path.join(scratch, "store")
        start = time.perf_counter()
        kept = build_store(root, args.snapshots, args.tensors)
        print(f"store: {kept} snapshots of {args.tensors} tensors, built in {time.perf_counter() - start:.1f} s")
        loads = [timed(LOAD_ALL, root) for _ in range(3)]
        verifies = [timed(VERIFY, root) for _ in range(3)]
        load, verify = statistics.median(loads), statistics.median(verifies)
        print(f"load of every snapshot: {load:.2f} s (runs: {', '.join(f'{t:.2f}' for t in loads)})")
        print(f"verify of the store:    {verify:.2f} s (runs: {', '.join(f'{t:.2f}' for t in verifies)})")
        print(f"verify / load: {verify / load:.2f}x (target: at most 2x)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
